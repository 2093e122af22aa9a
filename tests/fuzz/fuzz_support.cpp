/*
 * Implements the harness helpers: one scratch folder per process, made with mkdtemp and removed at
 * normal exit; whole-file reads and writes; folder walks and containment checks; a builder of
 * uncompressed zip archives; and the report-and-abort path that failed checks end in. Harness
 * faults also go through property_failed, so a broken harness stops the run the same way a broken
 * property does. Callers get the same root back on every fresh_scratch_folder call, emptied each
 * time.
 */
#include "fuzz_support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <zlib.h>

namespace tolm::fuzz {

namespace fs = std::filesystem;

namespace {

fs::path make_scratch_root() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "tolm-fuzz.XXXXXX").string();
  // mkdtemp fills in the six X's in place, so the pattern string itself becomes the path of the
  // folder it made.
  if (::mkdtemp(pattern.data()) == nullptr) property_failed("harness: mkdtemp", pattern);
  return pattern;
}

// Never destroyed: the exit handler that removes the folder still needs it.
const fs::path& scratch_root() {
  // The lambda runs once, so each process makes one folder and registers one exit handler.
  static const fs::path* const root = [] {
    const auto* made = new fs::path(make_scratch_root());
    // Runs only on a normal exit; the abort in property_failed skips it, so a failing run leaves
    // its folder behind. Errors during removal are ignored.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_root(), ignored);
    });
    return made;
  }();
  return *root;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator) {
  const auto at = text.find(separator);
  // For example, splitting "a\0b" at NUL gives "a" and "b", while "ab" gives "ab" and an empty
  // rest.
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

void property_failed(std::string_view what, std::string_view detail) {
  // The %.*s form prints a string_view without needing a terminating NUL.
  std::fprintf(stderr, "\n==%d== property failed: %.*s\n", static_cast<int>(::getpid()),
               static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  // The report is flushed first because abort ends the process without the normal exit path.
  std::abort();
}

const fs::path& fresh_scratch_folder() {
  const fs::path& root = scratch_root();
  std::error_code error;
  // If listing fails, the loop does not run and the check after it reports the error.
  for (const auto& entry : fs::directory_iterator(root, error)) {
    fs::remove_all(entry.path(), error);
    if (error) property_failed("harness: clearing the scratch folder", error.message());
  }
  if (error) property_failed("harness: listing the scratch folder", error.message());
  return root;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is closed before the check so that a failed final flush also counts as a failure.
  if (!out) property_failed("harness: writing a file", path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) property_failed("harness: reading a file", path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool lies_below(const fs::path& path, const fs::path& root) {
  // Purely lexical, and links are not resolved. lies_below("/a/b/../c", "/a") gives "c", which is
  // true; "/a" against "/a" gives "." and "/x" against "/a" gives "../x", both false.
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // is_regular_file follows links, so the separate link test is what keeps linked files out of
    // the map.
    if (it->is_regular_file() && !it->is_symlink()) {
      found[it->path().lexically_relative(root).generic_string()] = read_bytes(it->path());
    }
  }
  if (error) property_failed("harness: walking a folder", error.message());
  return found;
}

void require_only_below(const fs::path& root, const std::vector<fs::path>& allowed,
                        std::string_view what) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    // Every entry is checked, folders included, before its place is tested.
    require(!it->is_symlink(), fmt::format("{} makes no link", what), path.string());
    bool inside = false;
    for (const fs::path& folder : allowed) {
      // The reverse test lets parents of an allowed folder through, since the walk has to pass
      // them to reach it.
      if (path == folder || lies_below(path, folder) || lies_below(folder, path)) inside = true;
    }
    require(inside, fmt::format("{} writes nothing outside its folders", what), path.string());
  }
  if (error) property_failed("harness: walking the scratch folder", error.message());
}

namespace {

void push_le(std::string& out, std::uint32_t value, int bytes) {
  // Writes the value little-endian: 0x0102 with two bytes gives 0x02 and then 0x01.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string archive;
  std::string directory;
  for (const auto& [name, content] : entries) {
    const auto crc = static_cast<std::uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    // The central directory entry needs the offset of this entry's local header.
    const auto offset = static_cast<std::uint32_t>(archive.size());
    std::string common;  // version needed .. name length, shared by both headers
    push_le(common, 20, 2);
    push_le(common, 0, 2);  // flags
    push_le(common, 0, 2);  // stored
    push_le(common, 0x5aa3, 2);
    push_le(common, 0x58a1, 2);  // 2024-05-01 11:21:06
    push_le(common, crc, 4);
    push_le(common, static_cast<std::uint32_t>(content.size()), 4);
    push_le(common, static_cast<std::uint32_t>(content.size()), 4);
    push_le(common, static_cast<std::uint32_t>(name.size()), 2);
    // Local header, then the raw content, since stored entries are not compressed.
    push_le(archive, 0x04034b50, 4);
    archive += common;
    push_le(archive, 0, 2);  // extra length
    archive += name;
    archive += content;
    push_le(directory, 0x02014b50, 4);
    push_le(directory, 20, 2);  // made by
    directory += common;
    push_le(directory, 0, 2);  // extra length
    push_le(directory, 0, 2);  // comment length
    push_le(directory, 0, 2);  // disk
    push_le(directory, 0, 2);  // internal attributes
    push_le(directory, 0, 4);  // external attributes
    push_le(directory, offset, 4);
    directory += name;
  }
  // The end record follows the directory: two zero disk numbers, the entry count twice, and the
  // directory's size and offset.
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  push_le(archive, 0x06054b50, 4);
  push_le(archive, 0, 2);
  push_le(archive, 0, 2);
  push_le(archive, static_cast<std::uint32_t>(entries.size()), 2);
  push_le(archive, static_cast<std::uint32_t>(entries.size()), 2);
  push_le(archive, static_cast<std::uint32_t>(directory.size()), 4);
  push_le(archive, directory_offset, 4);
  push_le(archive, 0, 2);  // comment length
  return archive;
}

std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Quotes and backslashes get a backslash; control bytes and bytes from 0x7f up become \xNN, so
    // a tab prints as \x09.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool lands_elsewhere(const std::string& relative) {
  if (relative.find('\\') != std::string::npos) return true;
  // With no slash, substr up to npos takes the whole name as its first part.
  std::string first = relative.substr(0, relative.find('/'));
  // ASCII-only lowercasing, so "TolmMod/x" also matches.
  for (char& c : first) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return first == "tolmmod";
}

bool inside_archive_folder(const std::filesystem::path& game, const std::string& relative) {
  // Tests each prefix that ends before a slash: "gui/gui/a.txt" checks game/gui.rfs, then
  // game/gui/gui.rfs. An error while checking counts as no file.
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    std::error_code error;
    if (std::filesystem::is_regular_file(game / (relative.substr(0, slash) + ".rfs"), error)) {
      return true;
    }
  }
  return false;
}

}  // namespace tolm::fuzz
