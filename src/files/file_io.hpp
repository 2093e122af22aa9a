#pragma once
// Descriptor-level file input and output for the archive code: exact reads
// and the buffered writer that the archive patcher writes its output through
// (the owned descriptor and the complete write are base's).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tolm::files {

// The text given for a read that meets the end of the file before it has all
// the bytes it needs (there is no system error for that).
inline constexpr const char* kUnexpectedEndText = "неожиданный конец файла";

using FileHandle = base::UniqueFd;

// Opening never follows the caller into a shell or a special mode: plain
// open(2) with O_CLOEXEC. Errors are the system's texts; on failure errno
// still holds the cause, so a caller can tell a full disk from other faults.
Result<FileHandle> open_for_reading(const std::filesystem::path& path);
// Creates or truncates a file for writing. A link at the path is removed and
// a file made in its place: a write never lands where a planted link points.
Result<FileHandle> create_for_writing(const std::filesystem::path& path);
// Opens an existing file for writing, neither creating nor truncating it; a
// link at the path is refused.
Result<FileHandle> open_existing_for_writing(const std::filesystem::path& path);
// Copies a file's bytes and permission bits to `target` as create_for_writing
// opens it. The error is the system's text.
Status copy_file_contents(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies `source` to `temporary` (beside `target`), makes the copy durable,
// renames it over `target` and makes the rename durable: a link at the target
// is replaced, not written through, and a crash leaves the old file or the
// whole copy. On failure the temporary is removed; the error is the system's
// text, and errno still holds the cause.
Status copy_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::filesystem::path& temporary);

// Makes a file's data durable (fdatasync); 0 or the errno value.
int sync_file_data(int fd);
int sync_file_data(const std::filesystem::path& path);
// sync_file_data, then closes the file: 0, or the errno value of the first of
// the two that failed. None is held afterwards.
int sync_and_close(FileHandle& file);
// Makes the entries of a folder (a rename into it) durable; 0 or the errno
// value. A file system that cannot sync a folder at all is no failure.
int sync_folder(const std::filesystem::path& folder);
// Writes out everything of the file system that holds `path` (one call for
// many files); 0 or the errno value.
int sync_file_system(const std::filesystem::path& path);
// The text of a flush that failed: that of a full or read-only disk, which
// names `folder`, or "Сброс на диск: {system text}".
std::string flush_failure_text(int error_number, const std::filesystem::path& folder);

// Starts writing a file's data out to the disk and returns at once; a
// failure is left to the flush that follows.
void start_writing_out(int fd);
// The same for a file opened by its name (not through a link), which stays
// open for the flush that follows; none when it cannot be opened.
FileHandle start_writing_out(const std::filesystem::path& file);

// Failures of the local disk that no retry cures.
enum class DiskFault { none, no_space, read_only };
DiskFault disk_fault_of(int error_number);
// Bytes an unprivileged writer may still use on the file system of `path`,
// or of its nearest existing parent.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);
// The text that ends an operation on a disk fault: it names the folder and,
// for a full disk, what is missing, what is still to be written (when known)
// and what is free.
std::string disk_fault_text(DiskFault fault, const std::filesystem::path& folder,
                            std::optional<std::uint64_t> needed = std::nullopt);

// The file's length in bytes.
Result<std::uint64_t> file_length(int fd);
// Moves to an absolute position.
Status seek_to(int fd, std::uint64_t position);
// Reads exactly `size` bytes; a short file gives kUnexpectedEndText.
Status read_exact(int fd, void* data, std::size_t size);
// Reads a whole file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// A write buffer over a descriptor it does not own. A write that fits into the
// free space is copied into the buffer; a larger one first writes the buffer
// out and then goes straight to the file.
class BufferedWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{8} * 1024 * 1024;

  explicit BufferedWriter(int fd, std::size_t capacity = kDefaultCapacity);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Status write(const void* data, std::size_t size);
  Status write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  Status flush();
  int fd() const { return fd_; }
  // The errno value of the last write that failed, 0 when none did.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace tolm::files
