#pragma once
// Descriptor-level file input and output for the archive code: an owned
// descriptor, exact reads, complete writes, and the buffered writer that the
// archive patcher writes its output through.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tolm::files {

// The text given for a read that meets the end of the file before it has all
// the bytes it needs (there is no system error for that).
inline constexpr const char* kUnexpectedEndText = "неожиданный конец файла";

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // Closes and reports the close's own failure (errno), 0 on success.
  int close();

 private:
  int fd_ = -1;
};

// Opening never follows the caller into a shell or a special mode: plain
// open(2) with O_CLOEXEC. Errors are the system's texts.
Result<FileHandle> open_for_reading(const std::filesystem::path& path);
// Creates or truncates a file for writing.
Result<FileHandle> create_for_writing(const std::filesystem::path& path);

// The file's length in bytes.
Result<std::uint64_t> file_length(int fd);
// Moves to an absolute position.
Status seek_to(int fd, std::uint64_t position);
// Reads exactly `size` bytes; a short file gives kUnexpectedEndText.
Status read_exact(int fd, void* data, std::size_t size);
// Writes all bytes, resuming after partial writes and interrupts.
Status write_all(int fd, const void* data, std::size_t size);
// Reads a whole file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// A write buffer over a descriptor it does not own. A write that fits into the
// free space is copied into the buffer; a larger one first writes the buffer
// out and then goes straight to the file.
class BufferedWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 8 * 1024 * 1024;

  explicit BufferedWriter(int fd, std::size_t capacity = kDefaultCapacity);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Status write(const void* data, std::size_t size);
  Status write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  Status flush();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace tolm::files
