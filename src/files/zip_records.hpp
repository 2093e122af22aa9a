#pragma once
// The ZIP records of the .rfs patcher: one central directory entry, the local
// and central header writers, little-endian helpers, and the MS-DOS time of a
// new entry.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "files/file_io.hpp"

namespace tolm::files {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;

// One archive entry as its central directory header gives it. Disk number,
// internal and external attributes are not kept: they are written as 0.
struct RfsEntry {
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::string name;
  std::string extra;
  std::string comment;
  std::uint32_t local_header_offset = 0;
};

void push_u16_le(std::string& buffer, std::uint16_t value);
void push_u32_le(std::string& buffer, std::uint32_t value);
// The caller guarantees that the bytes at `position` lie within `data`.
std::uint16_t read_u16_le(std::string_view data, std::size_t position);
std::uint32_t read_u32_le(std::string_view data, std::size_t position);

// Reads the central directory header at `position`. None when fewer than 46
// bytes are left, the signature is wrong, or the name, extra field or comment
// would run past the end of `directory`. `header_size` receives the bytes the
// header occupies.
std::optional<RfsEntry> read_central_directory_header(std::string_view directory,
                                                      std::size_t position,
                                                      std::size_t& header_size);

// The local header (extra field length always 0, the entry's extra is not
// written) followed by the name.
Status write_local_file_header(BufferedWriter& writer, const RfsEntry& entry);
// The central header followed by name, extra field and comment.
Status write_central_directory_header(BufferedWriter& writer, const RfsEntry& entry);

struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  bool operator==(const DosTime&) const = default;
};

// 1 January 1980 00:00:00, given when the real time cannot be represented.
inline constexpr DosTime kDosEpoch{0, 33};

// The file's last modification time in UTC as MS-DOS time and date; never fails.
DosTime dos_time_of_file(const std::filesystem::path& path);

}  // namespace tolm::files
