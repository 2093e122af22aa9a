// A whole .rfs archive through the patcher, with one replacement file. A
// failure leaves the archive as it was; a success leaves an archive whose
// entries are the kept ones in directory order followed by the new one.
#include <vector>

#include "files/rfs_passwords.hpp"
#include "files/rfs_patcher.hpp"
#include "files/zip_records.hpp"
#include "fuzz_support.hpp"

using namespace tolm;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacedName = "a.txt";

// The stored names of the central directory, read as the patcher reads it
// (libzip would show a NUL in a name as a blank), or none when it does not
// read.
std::optional<std::vector<std::string>> directory_names(std::string_view archive) {
  if (archive.size() < files::kEndRecordSize) return std::nullopt;
  const std::size_t tail_start = archive.size() > 65'558 ? archive.size() - 65'558 : 0;
  for (std::size_t at = archive.size() - files::kEndRecordSize + 1; at-- > tail_start;) {
    if (files::read_u32_le(archive, at) != files::kEndRecordSignature) continue;
    const std::size_t count = files::read_u16_le(archive, at + 10);
    const std::size_t length = files::read_u32_le(archive, at + 12);
    const std::size_t offset = files::read_u32_le(archive, at + 16);
    if (offset + length > archive.size()) return std::nullopt;
    const std::string_view directory = archive.substr(offset, length);
    std::vector<std::string> names;
    std::size_t position = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t header_size = 0;
      auto entry = files::read_central_directory_header(directory, position, header_size);
      if (!entry) return std::nullopt;
      names.push_back(std::move(entry->name));
      position += header_size;
    }
    return names;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += fuzz::quoted(name) + " ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const fs::path& folder = fuzz::fresh_scratch_folder();
  const fs::path archive = folder / "gui.rfs";
  const fs::path replacement = folder / "replacement";
  fs::create_directory(replacement);
  fuzz::write_bytes(replacement / kReplacedName, "replacement text\n");
  fuzz::write_bytes(archive, input);

  // An archive of the password table, so that the new entry is encrypted too.
  const auto passwords = files::rfs_archive_passwords();
  const std::string_view relative = passwords.empty() ? "gui.rfs" : passwords.front().archive;
  const auto patched = files::patch_rfs_archive(archive, relative, replacement);
  if (!patched) {
    fuzz::require(fuzz::read_bytes(archive) == input, "a failed patch leaves the archive as it was",
                  patched.error());
    return 0;
  }
  auto expected = directory_names(input);
  fuzz::require(expected.has_value(), "a patched archive had a directory that reads");
  std::erase(*expected, std::string(kReplacedName));
  expected->emplace_back(kReplacedName);
  const auto names = directory_names(fuzz::read_bytes(archive));
  fuzz::require(names.has_value(), "the patched archive's directory reads");
  fuzz::require(*names == *expected, "the patched archive holds the kept entries and the new one",
                joined(*names) + "\n" + joined(*expected));
  return 0;
}
