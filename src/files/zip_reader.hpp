#pragma once
// Reading ZIP archives through libzip: entries by index, names as APPNOTE reads
// them, and streams of stored or deflated entry data. Reader errors are
// libzip's texts, except the two that the program's messages quote.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "files/file_io.hpp"

struct zip;
struct zip_file;

namespace tolm::files {

inline constexpr const char* kPasswordRequiredText = "Password required to decrypt file";
inline constexpr const char* kMethodNotSupportedText = "Compression method not supported";

inline constexpr const char* kCrcMismatchText =
    "контрольная сумма CRC-32 не совпадает с указанной в архиве";

// What the central directory says of an entry.
struct ZipEntryInfo {
  std::uint64_t size = 0;  // uncompressed
  std::optional<std::uint32_t> crc;
};

class ZipEntryStream {
 public:
  // Up to `size` bytes of uncompressed data; 0 at the end of the entry. A CRC
  // mismatch (kCrcMismatchText) is reported when the end is reached.
  Result<std::size_t> read(void* data, std::size_t size);

 private:
  friend class ZipReader;
  struct Close {
    void operator()(zip_file* file) const;
  };
  explicit ZipEntryStream(zip_file* file) : file_(file) {}
  std::unique_ptr<zip_file, Close> file_;
};

class ZipReader {
 public:
  // Opens the archive over `file`, which the reader then owns. With
  // `check_consistency` the local headers must agree with the central ones.
  static Result<ZipReader> open(FileHandle file, bool check_consistency = false);

  std::uint64_t entry_count() const;
  // The name, UTF-8 when the entry says so (flag bit 11 or the Unicode Path
  // extra field), else decoded from code page 437.
  Result<std::string> entry_name(std::uint64_t index) const;
  // The name bytes as stored, without a copy: valid while the reader lives.
  // None when the entry cannot be read.
  std::optional<std::string_view> raw_entry_name(std::uint64_t index) const;
  // The entry's recorded sizes, read without opening it.
  Result<ZipEntryInfo> entry_info(std::uint64_t index) const;
  // A stream of the entry's data. Only stored and deflated entries without
  // encryption are read.
  Result<ZipEntryStream> open_entry(std::uint64_t index) const;

 private:
  struct Discard {
    void operator()(zip* archive) const;
  };
  explicit ZipReader(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Discard> archive_;
};

}  // namespace tolm::files
