/*
 * Builds and parses the fixed-layout ZIP headers byte by byte, in little-endian order.
 * read_central_directory_header turns one central directory record into an RfsEntry and reports
 * its length, so a caller can step to the next record. The two writers send an entry back out
 * through a BufferedWriter: as a local header plus name, or as a central header plus name, extra
 * field and comment. dos_time_of_file gives the packed MS-DOS time and date that those headers
 * carry.
 */
#include "files/zip_records.hpp"

#include <sys/stat.h>

#include <ctime>

#include "base/utf8.hpp"

namespace tolm::files {

// Low byte first: 0x1234 pushes 0x34, then 0x12.
void push_u16_le(std::string& buffer, std::uint16_t value) {
  buffer.push_back(static_cast<char>(value & 0xff));
  buffer.push_back(static_cast<char>(value >> 8));
}

// Shifts of 0, 8, 16 and 24 emit the four bytes least significant first, so 0x01020304 becomes 04
// 03 02 01.
void push_u32_le(std::string& buffer, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    buffer.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// Nothing checks bounds here. Each char goes through unsigned char first, so bytes of 0x80 and
// above are not sign-extended before the shift.
std::uint16_t read_u16_le(std::string_view data, std::size_t position) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(data[position + i]));
  };
  return static_cast<std::uint16_t>(byte(0) | (byte(1) << 8));
}

// Walks from the highest byte down, shifting the total left each time: the bytes 04 03 02 01 give
// 0x01020304.
std::uint32_t read_u32_le(std::string_view data, std::size_t position) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(data[position + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::optional<RfsEntry> read_central_directory_header(std::string_view directory,
                                                      std::size_t position,
                                                      std::size_t& header_size) {
  // Checks position against the size before subtracting, so the comparison never computes position
  // + 46 and cannot overflow.
  if (position > directory.size() || directory.size() - position < kCentralHeaderSize) {
    return std::nullopt;
  }
  if (read_u32_le(directory, position) != kCentralHeaderSignature) return std::nullopt;
  // Offsets 28, 30 and 32 hold the lengths of name, extra field and comment, which follow the 46
  // fixed bytes.
  std::size_t name_length = read_u16_le(directory, position + 28);
  std::size_t extra_length = read_u16_le(directory, position + 30);
  std::size_t comment_length = read_u16_le(directory, position + 32);
  // For example, a name of 10 bytes with no extra field or comment gives 56. Each length is at
  // most 65535, so the sum cannot overflow.
  std::size_t size = kCentralHeaderSize + name_length + extra_length + comment_length;
  // A header whose variable parts run past the directory is damaged; reading
  // them would go beyond the bytes we have.
  if (directory.size() - position < size) return std::nullopt;

  RfsEntry entry;
  entry.version_made_by = read_u16_le(directory, position + 4);
  entry.version_needed = read_u16_le(directory, position + 6);
  entry.flags = read_u16_le(directory, position + 8);
  entry.method = read_u16_le(directory, position + 10);
  entry.time = read_u16_le(directory, position + 12);
  entry.date = read_u16_le(directory, position + 14);
  entry.crc32 = read_u32_le(directory, position + 16);
  entry.compressed_size = read_u32_le(directory, position + 20);
  entry.uncompressed_size = read_u32_le(directory, position + 24);
  // Offsets 34 to 41 (disk number, internal and external attributes) are skipped, and the writer
  // puts zeros there.
  entry.local_header_offset = read_u32_le(directory, position + 42);
  std::size_t at = position + kCentralHeaderSize;
  entry.name = std::string(directory.substr(at, name_length));
  at += name_length;
  entry.extra = std::string(directory.substr(at, extra_length));
  at += extra_length;
  entry.comment = std::string(directory.substr(at, comment_length));
  // header_size is set only on success, so it keeps its old value when none is returned.
  header_size = size;
  return entry;
}

Status write_local_file_header(BufferedWriter& writer, const RfsEntry& entry) {
  std::string header;
  header.reserve(kLocalHeaderSize);
  push_u32_le(header, kLocalHeaderSignature);
  push_u16_le(header, entry.version_needed);
  push_u16_le(header, entry.flags);
  push_u16_le(header, entry.method);
  push_u16_le(header, entry.time);
  push_u16_le(header, entry.date);
  push_u32_le(header, entry.crc32);
  push_u32_le(header, entry.compressed_size);
  push_u32_le(header, entry.uncompressed_size);
  // The extra field length is written as 0, so the entry's extra stays only in its central header
  // and the local header is exactly 30 bytes plus the name.
  push_u16_le(header, static_cast<std::uint16_t>(entry.name.size()));
  push_u16_le(header, 0);
  auto written = writer.write(header);
  // The name is written only if the header went through. Either failure is reported with the name
  // converted to valid UTF-8 for the message.
  if (written) written = writer.write(entry.name);
  if (!written) {
    return fail("Запись local header {}: {}", base::to_valid_utf8(entry.name), written.error());
  }
  return {};
}

Status write_central_directory_header(BufferedWriter& writer, const RfsEntry& entry) {
  std::string header;
  header.reserve(kCentralHeaderSize);
  push_u32_le(header, kCentralHeaderSignature);
  push_u16_le(header, entry.version_made_by);
  push_u16_le(header, entry.version_needed);
  push_u16_le(header, entry.flags);
  push_u16_le(header, entry.method);
  push_u16_le(header, entry.time);
  push_u16_le(header, entry.date);
  push_u32_le(header, entry.crc32);
  push_u32_le(header, entry.compressed_size);
  push_u32_le(header, entry.uncompressed_size);
  push_u16_le(header, static_cast<std::uint16_t>(entry.name.size()));
  push_u16_le(header, static_cast<std::uint16_t>(entry.extra.size()));
  push_u16_le(header, static_cast<std::uint16_t>(entry.comment.size()));
  push_u16_le(header, 0);  // disk number start
  push_u16_le(header, 0);  // internal attributes
  push_u32_le(header, 0);  // external attributes
  // The offset is written as the entry holds it, so it must already be the position of this
  // entry's local header in the output.
  push_u32_le(header, entry.local_header_offset);
  // Header, name, extra field and comment go out in that order, and the first failed write stops
  // the rest.
  for (std::string_view part : {std::string_view(header), std::string_view(entry.name),
                                std::string_view(entry.extra), std::string_view(entry.comment)}) {
    if (auto written = writer.write(part); !written) {
      return fail("Запись central entry: {}", written.error());
    }
  }
  return {};
}

DosTime dos_time_of_file(const std::filesystem::path& path) {
  struct stat info {};
  // A file that cannot be stat'ed gets the epoch rather than an error.
  if (::stat(path.c_str(), &info) != 0) return kDosEpoch;
  // UTC on purpose: the same instant gives the same fields in every time zone.
  std::time_t seconds = info.st_mtim.tv_sec;
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return kDosEpoch;
  int year = utc.tm_year + 1900;
  // An MS-DOS date stores year minus 1980 in seven bits, so only 1980 to 2107 fit.
  if (year < 1980 || year > 2107) return kDosEpoch;
  DosTime out;
  // Hour goes in bits 11-15, minute in 5-10 and halved seconds in 0-4: 13:45:31 gives 13*2048 +
  // 45*32 + 15 = 28079, and the odd second is lost.
  out.time = static_cast<std::uint16_t>(utc.tm_hour * 2048 + utc.tm_min * 32 + utc.tm_sec / 2);
  // Year offset goes in bits 9-15, month 1-12 in 5-8 and day in 0-4: offset 2, month 6, day 10
  // give 2*512 + 6*32 + 10 = 1226.
  out.date = static_cast<std::uint16_t>((year - 1980) * 512 + (utc.tm_mon + 1) * 32 + utc.tm_mday);
  return out;
}

}  // namespace tolm::files
