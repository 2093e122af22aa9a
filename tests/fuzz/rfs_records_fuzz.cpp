// The .rfs patcher's central directory records: the headers of a directory,
// read one after another as the patcher reads them, are written back byte for
// byte (bar the fields the patcher writes as 0) and read again as the same
// entries.
#include <sys/mman.h>
#include <unistd.h>

#include "files/file_io.hpp"
#include "files/zip_records.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

namespace {

// An in-memory file for the writer, emptied for every header.
int memory_file() {
  // The descriptor is made on the first call and reused for every input, so each call truncates it
  // and rewinds to 0 before returning it.
  static const int fd = [] {
    const int made = ::memfd_create("rfs-records", MFD_CLOEXEC);
    if (made < 0) fuzz::property_failed("harness: memfd_create");
    return made;
  }();
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    fuzz::property_failed("harness: emptying the memory file");
  }
  return fd;
}

std::string written_header(const files::RfsEntry& entry) {
  const int fd = memory_file();
  {
    files::BufferedWriter writer(fd, 4096);
    const auto written = files::write_central_directory_header(writer, entry);
    fuzz::require(written.has_value(), "a header is written", written ? "" : written.error());
    const auto flushed = writer.flush();
    fuzz::require(flushed.has_value(), "a header is flushed");
  }
  // The file was emptied and rewound, so the current offset equals the number of bytes the header
  // took.
  const off_t length = ::lseek(fd, 0, SEEK_CUR);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  // pread reads from offset 0 without moving the position; a short read fails the harness.
  if (::pread(fd, bytes.data(), bytes.size(), 0) != length) {
    fuzz::property_failed("harness: reading the memory file");
  }
  return bytes;
}

bool same(const files::RfsEntry& a, const files::RfsEntry& b) {
  return a.version_made_by == b.version_made_by && a.version_needed == b.version_needed &&
         a.flags == b.flags && a.method == b.method && a.time == b.time && a.date == b.date &&
         a.crc32 == b.crc32 && a.compressed_size == b.compressed_size &&
         a.uncompressed_size == b.uncompressed_size && a.name == b.name && a.extra == b.extra &&
         a.comment == b.comment && a.local_header_offset == b.local_header_offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view directory = fuzz::as_text(data, size);
  std::size_t position = 0;
  for (;;) {
    std::size_t header_size = 0;
    const auto entry = files::read_central_directory_header(directory, position, header_size);
    if (!entry) break;
    // The reported size must cover at least the fixed header and fit in what is left, so the
    // substr below takes exactly this header.
    fuzz::require(
        header_size >= files::kCentralHeaderSize && header_size <= directory.size() - position,
        "a header lies within the directory");

    std::string expected(directory.substr(position, header_size));
    // Disk number, internal and external attributes are written as 0.
    std::fill(expected.begin() + 34, expected.begin() + 42, '\0');
    const std::string written = written_header(*entry);
    fuzz::require(written == expected, "a header is written back as it was read",
                  fuzz::quoted(written) + "\n" + fuzz::quoted(expected));

    std::size_t again_size = 0;
    const auto again = files::read_central_directory_header(written, 0, again_size);
    // The written header must also be as long as the one read, or the next header would be looked
    // for at the wrong place.
    fuzz::require(again && again_size == header_size && same(*entry, *again),
                  "a written header reads as the same entry");
    // The loop stops at the first header that does not read, which may be before the end of the
    // input.
    position += header_size;
  }
  std::size_t ignored = 0;
  // One past the end is refused rather than read out of range.
  fuzz::require(!files::read_central_directory_header(directory, directory.size() + 1, ignored),
                "a position past the directory reads nothing");
  return 0;
}
