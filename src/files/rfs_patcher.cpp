/*
 * Rewrites a zip-format .rfs archive so that the files of a replacement folder take the place of
 * the entries that share their names, and tells whether an archive already holds that result.
 * Patcher::run lists the folder and reads the old archive's end record and central directory
 * through ArchiveReader. It stops when entries_hold_files finds nothing to change, and otherwise
 * checks the 4 GiB and 65535-entry limits. It then writes a temporary archive, verifies it by
 * reading it back, and renames it over the old one. rfs_archive_is_patched instead compares a
 * patched archive with its original, entry by entry and byte by byte.
 */
#include "files/rfs_patcher.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "files/file_io.hpp"
#include "files/folder_listing.hpp"
#include "files/rfs_passwords.hpp"
#include "files/zip_reader.hpp"
#include "files/zip_records.hpp"
#include "files/zipcrypto.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

// One more than the end record plus the longest comment.
constexpr std::uint64_t kTailLimit = 65'558;
constexpr std::size_t kCopyBufferSize = std::size_t{8} * 1024 * 1024;
// Offsets, sizes and counts of the format are 32 and 16 bits wide and no Zip64
// records are written: a larger archive is refused rather than wrapped.
constexpr std::uint64_t kMaxArchiveSize = std::numeric_limits<std::uint32_t>::max();
// The end record's entry counts are 16-bit fields, so one archive can list at most 65535 entries.
constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint16_t>::max();

// The parts of the end-of-central-directory record that a rewrite needs: where the directory is
// and how large it is, so its entries can be read; the entry count; and the comment, which is
// carried into the new archive unchanged.
struct EndRecord {
  std::uint16_t total_entries = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
  std::string comment;
};

using base::path_text;

// Joins the names in set order with ", " for the log line; an empty set gives an empty string.
std::string join(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The bytes one entry takes in the central directory: the fixed header plus the name, extra and
// comment fields. Used to size the new directory before it is written.
std::size_t central_header_bytes(const RfsEntry& entry) {
  return kCentralHeaderSize + entry.name.size() + entry.extra.size() + entry.comment.size();
}

// Compresses in one call. The output is sized by deflateBound, so Z_FINISH can finish in a single
// pass. Window bits of -15 give a raw deflate stream with no zlib header or trailer, which is how
// zip method 8 stores data. The fixed level and memory settings are what entry_holds_file relies
// on when it recomputes stored bytes.
Result<std::string> deflate_raw(std::string_view data) {
  z_stream stream{};
  int code = deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return fail(zError(code));
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  code = deflate(&stream, Z_FINISH);
  // The message is copied before deflateEnd releases the stream.
  std::string message = stream.msg != nullptr ? stream.msg : zError(code);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (code != Z_STREAM_END) return fail(message);
  return out;
}

// Steps that read the old archive; their texts are prefixed with its path.
class ArchiveReader {
 public:
  ArchiveReader(const fs::path& path, int fd) : path_(path), fd_(fd) {}

  // Every reading error is prefixed with the archive's path, as "path: text".
  std::unexpected<std::string> failure(std::string_view text) const {
    return fail("{}: {}", path_text(path_), text);
  }

  // Reads at most the last kTailLimit bytes and searches them backwards for the end-record
  // signature. This way a comment of up to 65535 bytes still leaves the record inside the tail. A
  // file shorter than the limit is read whole.
  Result<EndRecord> read_end_record(std::uint64_t length) {
    std::uint64_t n = std::min(length, kTailLimit);
    std::string tail(static_cast<std::size_t>(n), '\0');
    if (auto sought = seek_to(fd_, length - n); !sought) {
      return failure(fmt::format("Позиционирование к EOCD: {}", sought.error()));
    }
    if (auto read = read_exact(fd_, tail.data(), tail.size()); !read) {
      return failure(fmt::format("Чтение EOCD: {}", read.error()));
    }
    // The highest signature with room for a whole record; one closer to the
    // end than 22 bytes cannot be a record and is passed over.
    std::optional<std::size_t> found;
    // The search starts at the last place a four-byte signature fits. For a 100-byte tail, pos
    // begins at 97, and the first check runs at 96, counting down to 0. A tail shorter than four
    // bytes is not searched at all.
    for (std::size_t pos = tail.size() >= 4 ? tail.size() - 4 + 1 : 0; pos-- > 0;) {
      if (read_u32_le(tail, pos) == kEndRecordSignature && pos + kEndRecordSize <= tail.size()) {
        found = pos;
        break;
      }
    }
    if (!found) return failure("EOCD не найден — не zip-архив или повреждён");
    std::size_t at = *found;
    // Offsets 4 and 6 hold the disk numbers; any value other than 0 means a split archive.
    if (read_u16_le(tail, at + 4) != 0 || read_u16_le(tail, at + 6) != 0) {
      return failure("Многотомный архив не поддерживается");
    }
    EndRecord record;
    // The total entry count at offset 10 is used; the per-disk count at offset 8 is ignored.
    record.total_entries = read_u16_le(tail, at + 10);
    record.directory_size = read_u32_le(tail, at + 12);
    record.directory_offset = read_u32_le(tail, at + 16);
    std::size_t comment_length = read_u16_le(tail, at + 20);
    // A comment length that runs past the tail leaves the comment empty instead of failing.
    if (at + kEndRecordSize + comment_length <= tail.size()) {
      record.comment = tail.substr(at + kEndRecordSize, comment_length);
    }
    // The sum is taken in 64 bits, so two 32-bit fields near their maximum cannot wrap.
    if (std::uint64_t{record.directory_offset} + record.directory_size > length) {
      return failure("Центральная директория за пределами файла");
    }
    return record;
  }

  // Reads the whole directory in one read and parses total_entries headers one after another. Each
  // header's size moves the position on. A header that does not parse fails with its byte position
  // within the directory.
  Result<std::vector<RfsEntry>> read_directory(const EndRecord& record) {
    std::string directory(record.directory_size, '\0');
    if (auto sought = seek_to(fd_, record.directory_offset); !sought) {
      return failure(fmt::format("Позиционирование к CD: {}", sought.error()));
    }
    if (auto read = read_exact(fd_, directory.data(), directory.size()); !read) {
      return failure(fmt::format("Чтение CD: {}", read.error()));
    }
    std::vector<RfsEntry> entries;
    entries.reserve(record.total_entries);
    std::size_t position = 0;
    for (std::size_t i = 0; i < record.total_entries; ++i) {
      std::size_t size = 0;
      auto entry = read_central_directory_header(directory, position, size);
      if (!entry) {
        return failure(fmt::format("Повреждённая центральная директория (позиция {})", position));
      }
      entries.push_back(std::move(*entry));
      position += size;
    }
    return entries;
  }

 private:
  // Refers to the caller's path, so the reader must not outlive it.
  const fs::path& path_;
  int fd_;
};

// Whether the entries of every replacement's name hold that replacement
// already: patching the archive again would only append the same entries
// once more and grow it with every check.
bool entries_hold_files(const std::vector<RfsEntry>& entries, const std::vector<fs::path>& files) {
  // An empty file list answers true. A file with no name, no readable size, no entry of its name,
  // or contents that cannot be read answers false.
  for (const fs::path& file : files) {
    if (!file.has_filename()) return false;
    const std::string name = base::to_valid_utf8(file.filename().string());
    // Sizes first: a replacement is read only when every entry of its name
    // has its size, never one too large for the archive.
    std::error_code error;
    const std::uint64_t size = fs::file_size(file, error);
    if (error) return false;
    bool found = false;
    for (const RfsEntry& entry : entries) {
      if (entry.name != name) continue;
      // Every entry of that name must match, since the archive may hold the name more than once.
      if (entry.uncompressed_size != size) return false;
      found = true;
    }
    if (!found) return false;
    auto contents = read_whole_file(file);
    if (!contents) return false;
    // CRC-32 of the whole contents, starting from crc32_z's initial value, as zip stores it.
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(contents->data()),
                contents->size()));
    for (const RfsEntry& entry : entries) {
      if (entry.name == name && entry.crc32 != crc) return false;
    }
  }
  return true;
}

// One patch of one archive. run() drives the steps in a fixed order and the members fill as they
// go: files_ and entries_ from reading, retained_ from comparing names, and position_ and
// new_entries_ while writing. Each step therefore relies on the ones before it. patch_rfs_archive
// makes one Patcher per call and runs it once.
class Patcher {
 public:
  Patcher(const fs::path& archive, std::string_view relative_path, const fs::path& folder,
          const RfsPatchHooks& hooks)
      : archive_(archive),
        relative_path_(relative_path),
        folder_(folder),
        hooks_(hooks),
        kernel_copy_(hooks.kernel_copy) {}

  // True when the archive was rewritten.
  Result<bool> run() {
    auto files = list_folder_files(folder_);
    if (!files) return std::unexpected(files.error());
    // An empty replacement folder changes nothing, and the archive is not even opened.
    if (files->empty()) return false;
    files_ = std::move(*files);

    std::set<std::string> names;
    for (const fs::path& file : files_) {
      if (file.has_filename()) names.insert(base::to_valid_utf8(file.filename().string()));
    }
    base::log_info("patcher: патчинг {} (заменяемые записи: {})", path_text(archive_), join(names));
    // With no password, the new entries are written unencrypted.
    password_ = rfs_password_for(relative_path_);

    auto archive_file = open_for_reading(archive_);
    if (!archive_file) return fail("Открытие {}: {}", path_text(archive_), archive_file.error());
    int in = archive_file->get();
    ArchiveReader reader(archive_, in);
    auto length = file_length(in);
    if (!length) return reader.failure(fmt::format("Метаданные архива: {}", length.error()));
    auto record = reader.read_end_record(*length);
    if (!record) return std::unexpected(record.error());
    auto entries = reader.read_directory(*record);
    if (!entries) return std::unexpected(entries.error());
    entries_ = std::move(*entries);

    // Checked before anything is written, so running again on an already patched archive leaves it
    // untouched and returns false.
    if (entries_hold_files(entries_, files_)) {
      base::log_info("patcher: {} уже содержит заменяемые записи", path_text(archive_));
      return false;
    }

    // retained_ holds the indexes into entries_ of entries whose names no replacement matches.
    // Every entry with a replaced name is dropped, including duplicates.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      // Byte for byte and case-sensitive: "dir/a.txt" is never replaced by "a.txt".
      if (!names.contains(entries_[i].name)) retained_.push_back(i);
    }
    if (auto fits = check_limits(*record); !fits) return std::unexpected(std::move(fits).error());

    // From here on a failure takes the temporary file with it: the archive
    // is only ever replaced whole, so nothing of a failed run is worth
    // keeping, and a later run would not look for it.
    temp_ = rfs_patching_path(archive_);
    auto written = write_temporary(in, *record);
    // The old archive's handle is released before verify and replace run.
    archive_file->reset();
    // Each step runs only when the one before it succeeded, so the first error is the one
    // returned.
    if (written) written = verify(names);
    if (written) written = replace();
    if (!written) {
      ::unlink(temp_.c_str());
      return std::unexpected(std::move(written).error());
    }
    base::log_info("patcher: архив обновлён {} (сохранено записей: {}, добавлено: {})",
                   path_text(archive_), retained_.size(), new_entries_.size());
    return true;
  }

 private:
  // Writes the temporary file in three steps: the kept bytes, the new entries, then the directory
  // and end record. When a failure's errno marks a full or read-only disk, the disk text replaces
  // the step's own message.
  Status write_temporary(int in, const EndRecord& record) {
    auto temp_file = create_for_writing(temp_);
    if (!temp_file) {
      note(errno);
      if (auto full = disk_failure(); !full) return full;
      return fail("Создание {}: {}", path_text(temp_), temp_file.error());
    }
    // Buffer allocated only now: nothing above needs it.
    BufferedWriter writer(temp_file->get());
    auto written = copy_retained(in, writer, record.directory_offset);
    if (written) written = append_new_entries(writer, record);
    if (written) written = finish(writer, *temp_file, record);
    if (!written) {
      note(writer.error());
      if (auto full = disk_failure(); !full) return full;
    }
    return written;
  }

  // A full or read-only disk ends the patching with its own text.
  void note(int error_number) {
    // Only the first disk error is kept. Other errors leave disk_error_ at 0, and their own texts
    // stand.
    if (disk_error_ == 0 && disk_fault_of(error_number) != DiskFault::none) {
      disk_error_ = error_number;
    }
  }
  // A full disk names what the new archive needs: about its kept bytes, its
  // headers and the replacement files.
  Status disk_failure() const {
    // With no disk error noted this returns success, so the caller goes on to its own message.
    if (disk_error_ == 0) return {};
    return fail(disk_fault_text(disk_fault_of(disk_error_), archive_.parent_path(), new_size_));
  }

  std::unexpected<std::string> too_large() const {
    return fail("{}: архив превысил бы 4 ГиБ — такой размер не поддерживается",
                path_text(archive_));
  }

  // What can be told before anything is written: the entry count, the file
  // sizes, and a lower bound of the new archive's size.
  Status check_limits(const EndRecord& record) {
    // The kept entries plus one new entry for each replacement file.
    std::uint64_t count = retained_.size() + files_.size();
    if (count > kMaxEntries) {
      return fail("{}: записей было бы {}, больше 65535 — такое число не поддерживается",
                  path_text(archive_), count);
    }
    // The kept bytes run from the lowest kept header to the old directory. With kept headers at
    // 100 and 5000 and the directory at 9000, 8900 bytes are kept. With no kept entries the run is
    // empty, because lowest starts at the directory's offset.
    std::uint64_t lowest = record.directory_offset;
    for (std::size_t i : retained_) {
      lowest = std::min<std::uint64_t>(lowest, entries_[i].local_header_offset);
    }
    std::uint64_t size = record.directory_offset - lowest + kEndRecordSize + record.comment.size();
    for (std::size_t i : retained_) size += central_header_bytes(entries_[i]);
    std::uint64_t data = 0;
    for (const fs::path& file : files_) {
      std::error_code error;
      std::uint64_t file_size = fs::file_size(file, error);
      // A file whose size cannot be read is left out of the sum here; it fails later, when its
      // contents are read.
      if (!error && file_size > kMaxArchiveSize) return too_large();
      if (!error) data += file_size;
      std::size_t name_size = base::to_valid_utf8(file.filename().string()).size();
      size += kLocalHeaderSize + kCentralHeaderSize + 2 * name_size;
    }
    if (size > kMaxArchiveSize) return too_large();
    // new_size_ is the figure the full-disk text reports.
    new_size_ = size + data;
    return {};
  }

  Status copy_retained(int in, BufferedWriter& writer, std::uint32_t directory_offset) {
    // Sorted by position in the old archive, so the kept entries are copied in the order they lie
    // there, as one contiguous run.
    std::stable_sort(retained_.begin(), retained_.end(), [&](std::size_t a, std::size_t b) {
      return entries_[a].local_header_offset < entries_[b].local_header_offset;
    });
    if (retained_.empty()) return {};
    // Each kept entry's segment runs to the next kept entry's header, the
    // last one's to the directory: together they are one run of bytes from
    // the lowest kept header to the directory, copied in one go.
    std::vector<std::uint64_t> starts;
    starts.reserve(retained_.size());
    for (std::size_t i : retained_) starts.push_back(entries_[i].local_header_offset);
    const std::uint64_t first = starts.front();
    // Each kept entry's new offset is its distance from the first kept header plus the current
    // write position. With position_ at 0 and kept headers at 100 and 5000, the new offsets are 0
    // and 4900. The loop also checks that every segment lies within the file.
    for (std::size_t j = 0; j < retained_.size(); ++j) {
      std::uint64_t start = starts[j];
      std::uint64_t end = j + 1 < retained_.size() ? starts[j + 1] : directory_offset;
      auto length = file_length(in);
      if (!length) return std::unexpected(length.error());
      // A kept header that lies past the directory, or a file that ends before the segment does,
      // marks the archive as damaged.
      if (start > end || *length < end) {
        return fail("{}: повреждённая структура архива (сегмент {}..{})", path_text(archive_),
                    start, end);
      }
      entries_[retained_[j]].local_header_offset =
          static_cast<std::uint32_t>(position_ + (start - first));
    }
    if (auto sought = seek_to(in, first); !sought) {
      return fail("Позиционирование {}: {}", first, sought.error());
    }
    // A failed read names the start of the segment it fell in.
    auto segment_of = [&](std::uint64_t copied) {
      auto after = std::upper_bound(starts.begin(), starts.end(), first + copied);
      return *std::prev(after);
    };
    // Any dropped entries that lie between kept ones are copied along with the run; only their
    // directory records are left out. Dropped entries before the first kept header are not copied.
    return copy_run(in, writer, directory_offset - first, segment_of);
  }

  // Copies `length` bytes from the archive's current position. The kernel
  // copies without a trip through our memory where the file systems allow it;
  // otherwise the bytes go through the 8 MiB buffer.
  template <class SegmentOf>
  Status copy_run(int in, BufferedWriter& writer, std::uint64_t length, SegmentOf segment_of) {
    std::uint64_t copied = 0;
    auto read_failure = [&](const std::string& text) {
      return fail("Чтение сегмента {}: {}", segment_of(copied), text);
    };
    if (auto flushed = writer.flush(); !flushed) {
      return fail("Запись сегмента: {}", flushed.error());
    }
    while (kernel_copy_ && copied < length) {
      std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, 1u << 30));
      ssize_t n = ::copy_file_range(in, nullptr, writer.fd(), nullptr, step, 0);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      // Zero bytes before the run's length is reached means the archive ended early.
      if (n == 0) return read_failure(kUnexpectedEndText);
      if (errno == EINTR) continue;
      // Disk-full, quota, file-too-large and read-only errors end the copy with the disk text. Any
      // other error only switches to buffered copying.
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EROFS) {
        note(errno);
        return fail("Запись сегмента: {}", base::system_error_text(errno));
      }
      // Not offered here (another file system, an old kernel): both
      // positions stand where the copy stopped, so plain reads go on.
      kernel_copy_ = false;
    }
    // The 8 MiB buffer is allocated only when the kernel copy left bytes to move.
    if (copied < length) buffer_.resize(kCopyBufferSize);
    while (copied < length) {
      std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, buffer_.size()));
      if (auto read = read_exact(in, buffer_.data(), chunk); !read)
        return read_failure(read.error());
      if (auto written = writer.write(buffer_.data(), chunk); !written) {
        return fail("Запись сегмента: {}", written.error());
      }
      copied += chunk;
    }
    position_ += length;
    return {};
  }

  // tail_size is what must still follow the entries: the whole new directory and the end record.
  // Each entry is checked, before any of it is written, so that its bytes plus that tail fit
  // within 4 GiB. This keeps the offsets and sizes cast to 32 bits below from wrapping.
  Status append_new_entries(BufferedWriter& writer, const EndRecord& record) {
    // The directory's size is known before the new entries are written, so
    // every entry can be checked against the 4 GiB limit before it goes out.
    std::uint64_t tail_size = kEndRecordSize + record.comment.size();
    for (std::size_t i : retained_) tail_size += central_header_bytes(entries_[i]);
    for (const fs::path& file : files_) {
      tail_size += kCentralHeaderSize + base::to_valid_utf8(file.filename().string()).size();
    }
    for (const fs::path& file : files_) {
      RfsEntry entry;
      std::string stored;
      entry.name = file.has_filename() ? base::to_valid_utf8(file.filename().string()) : "";
      auto contents = read_whole_file(file);
      if (!contents) return fail("Чтение {}: {}", path_text(file), contents.error());
      if (contents->size() > kMaxArchiveSize) return too_large();
      std::uint32_t crc = static_cast<std::uint32_t>(
          crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(contents->data()),
                  contents->size()));
      auto compressed = deflate_raw(*contents);
      if (!compressed) return fail("Сжатие {}: {}", entry.name, compressed.error());
      if (password_) {
        // The CRC goes to zipcrypto_encrypt together with the password. General-purpose flag bit 0
        // marks the entry as encrypted, as the zip format defines.
        stored = zipcrypto_encrypt(*compressed, *password_, crc);
        entry.flags = 1;
      } else {
        stored = std::move(*compressed);
        entry.flags = 0;
      }
      DosTime when = dos_time_of_file(file);
      // Version 2.0 and method 8 (deflate). Time and date are the file's own, in DOS form.
      entry.version_made_by = 20;
      entry.version_needed = 20;
      entry.method = 8;
      entry.time = when.time;
      entry.date = when.date;
      entry.crc32 = crc;
      entry.compressed_size = static_cast<std::uint32_t>(stored.size());
      entry.uncompressed_size = static_cast<std::uint32_t>(contents->size());
      // position_ advances by exactly this amount, so it must equal the bytes that
      // write_local_file_header and the stored data actually produce.
      std::uint64_t entry_size = kLocalHeaderSize + entry.name.size() + stored.size();
      if (position_ + entry_size + tail_size > kMaxArchiveSize) return too_large();
      entry.local_header_offset = static_cast<std::uint32_t>(position_);
      if (auto written = write_local_file_header(writer, entry); !written) return written;
      if (auto written = writer.write(stored); !written) {
        return fail("Запись {}: {}", entry.name, written.error());
      }
      position_ += entry_size;
      new_entries_.push_back(std::move(entry));
    }
    return {};
  }

  // Writes the central directory at position_, measures its size from the file offset, then writes
  // the end record with the old comment. The data is flushed to disk before the file is closed.
  // Kept entries go in index order, which is their old directory order, and new entries follow in
  // folder-listing order.
  Status finish(BufferedWriter& writer, FileHandle& temp_file, const EndRecord& record) {
    const std::uint64_t directory_offset = position_;
    // Retained entries in their directory order, then the new ones.
    std::vector<std::size_t> in_directory_order = retained_;
    std::sort(in_directory_order.begin(), in_directory_order.end());
    for (std::size_t i : in_directory_order) {
      if (auto written = write_central_directory_header(writer, entries_[i]); !written) {
        return written;
      }
    }
    for (const RfsEntry& entry : new_entries_) {
      if (auto written = write_central_directory_header(writer, entry); !written) return written;
    }
    if (auto flushed = writer.flush(); !flushed) return flushed;
    // After the flush, the file offset is the directory's end, so the directory's size is measured
    // rather than summed.
    off_t end = ::lseek(temp_file.get(), 0, SEEK_CUR);
    if (end < 0) return fail(base::system_error_text(errno));
    auto directory_size =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(end) - directory_offset);

    // check_limits has already bounded this count by 65535, and there is one new entry per file,
    // so the cast cannot wrap.
    auto count = static_cast<std::uint16_t>(retained_.size() + new_entries_.size());
    std::string record_bytes;
    push_u32_le(record_bytes, kEndRecordSignature);
    // Both disk numbers are 0; the per-disk count and the total count hold the same value.
    push_u16_le(record_bytes, 0);
    push_u16_le(record_bytes, 0);
    push_u16_le(record_bytes, count);
    push_u16_le(record_bytes, count);
    push_u32_le(record_bytes, directory_size);
    push_u32_le(record_bytes, static_cast<std::uint32_t>(directory_offset));
    push_u16_le(record_bytes, static_cast<std::uint16_t>(record.comment.size()));
    for (std::string_view part :
         {std::string_view(record_bytes), std::string_view(record.comment)}) {
      if (auto written = writer.write(part); !written)
        return fail("Запись EOCD: {}", written.error());
    }
    if (auto flushed = writer.flush(); !flushed) return fail("Запись EOCD: {}", flushed.error());
    // On disk before the rename, so that a crash leaves the old archive or
    // the whole new one.
    if (const int error = sync_file_data(temp_file.get()); error != 0) {
      note(error);
      return fail(base::system_error_text(error));
    }
    // A close error also fails the patch, and a disk error gets the disk text.
    if (int error = temp_file.close(); error != 0) {
      note(error);
      return fail(base::system_error_text(error));
    }
    return {};
  }

  // Reopens the written file with ZipReader, a reading path separate from the writer. The entry
  // count must equal kept plus new, and every replacement name must be present.
  Status verify(const std::set<std::string>& names) {
    auto check_failure = [&](const std::string& text) {
      return fail("Проверка {}: {}", path_text(temp_), text);
    };
    auto file = open_for_reading(temp_);
    if (!file) return check_failure(file.error());
    auto reader = ZipReader::open(std::move(*file));
    if (!reader) return check_failure(reader.error());
    std::uint64_t expected = retained_.size() + new_entries_.size();
    std::uint64_t count = reader->entry_count();
    if (count != expected) {
      return fail("{}: проверка не прошла (записей {}, ожидалось {})", path_text(archive_), count,
                  expected);
    }
    // One walk over the result's entries against an index of the names still
    // missing, not one walk per name. The stored bytes are compared: new
    // names are UTF-8 without the UTF-8 flag, which a reader would otherwise
    // decode as code page 437.
    std::unordered_set<std::string_view> missing(names.begin(), names.end());
    for (std::uint64_t i = 0; i < count && !missing.empty(); ++i) {
      // Entries whose stored name cannot be read are skipped. The walk stops as soon as every name
      // has been seen.
      if (auto stored = reader->raw_entry_name(i)) missing.erase(*stored);
    }
    // Walking the ordered set reports the missing name that comes first in byte order.
    for (const std::string& name : names) {
      if (missing.contains(name)) {
        return fail("{}: проверка записи {}: запись не найдена в результате", path_text(archive_),
                    name);
      }
    }
    return {};
  }

  // rename(2) replaces the archive in one step: there is never a moment
  // without it, so no deletion comes first.
  Status replace() {
    // Makes up to kRfsReplaceAttempts renames, kRfsReplacePause apart; the hooks can stand in for
    // the rename and the clock. A read-only disk stops at once with the disk text. After a
    // successful rename the folder is synced so the new name is durable. A failed sync fails the
    // patch even though the archive is already replaced.
    base::Clock& clock = base::clock_or_real(hooks_.clock);
    std::string last_error;
    for (int attempt = 1; attempt <= kRfsReplaceAttempts; ++attempt) {
      // Both the hook and the fallback give 0 on success or an errno value.
      int error = hooks_.rename ? hooks_.rename(temp_, archive_)
                                : (::rename(temp_.c_str(), archive_.c_str()) == 0 ? 0 : errno);
      if (error == 0) {
        if (const int flushed = sync_folder(archive_.parent_path()); flushed != 0) {
          return fail(flush_failure_text(flushed, archive_.parent_path()));
        }
        return {};
      }
      if (error == EROFS) {
        note(error);
        return disk_failure();
      }
      last_error = fmt::format("Перемещение {} → {}: {}", path_text(temp_), path_text(archive_),
                               base::system_error_text(error));
      if (attempt < kRfsReplaceAttempts) clock.sleep_for(kRfsReplacePause);
    }
    return fail(last_error);
  }

  // These refer to the caller's arguments, so the Patcher must not outlive them.
  const fs::path& archive_;
  std::string_view relative_path_;
  const fs::path& folder_;
  const RfsPatchHooks& hooks_;
  std::vector<fs::path> files_;
  std::optional<std::string_view> password_;
  std::vector<RfsEntry> entries_;
  // Indexes into entries_, sorted by local header offset in copy_retained.
  std::vector<std::size_t> retained_;
  std::vector<RfsEntry> new_entries_;
  fs::path temp_;
  // Bytes written to the temporary file so far, kept in step with the writer by copy_run and
  // append_new_entries. Its final value is the new directory's offset.
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> new_size_;  // once the limits are checked
  // errno of the first full or read-only disk failure; 0 while there has been none.
  int disk_error_ = 0;
  // Starts from the hook and is turned off for the rest of the run the first time copy_file_range
  // is not supported.
  bool kernel_copy_;
  std::vector<char> buffer_;
};

// One archive read for a comparison: its file and its entries.
struct ReadArchive {
  // Stays open so entry data can be read after the directory has been parsed.
  FileHandle file;
  std::vector<RfsEntry> entries;
};

// Any failure, including a damaged archive, gives none, and callers then answer false.
std::optional<ReadArchive> read_archive(const fs::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::nullopt;
  ArchiveReader reader(path, file->get());
  auto length = file_length(file->get());
  if (!length) return std::nullopt;
  auto record = reader.read_end_record(*length);
  if (!record) return std::nullopt;
  auto entries = reader.read_directory(*record);
  if (!entries) return std::nullopt;
  return ReadArchive{std::move(*file), std::move(*entries)};
}

// pread at an absolute offset, looping over short reads and retrying on EINTR. End of file or an
// error gives false. The file position is left unchanged.
bool read_at(int fd, std::uint64_t offset, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The length of an entry's local header with its name and extra field; none
// when no local header of the entry's name is there.
std::optional<std::uint64_t> local_header_length(int fd, const RfsEntry& entry) {
  std::string header(kLocalHeaderSize, '\0');
  if (!read_at(fd, entry.local_header_offset, header.data(), header.size()) ||
      read_u32_le(header, 0) != kLocalHeaderSignature) {
    return std::nullopt;
  }
  // Name length is at offset 26 of the local header and extra length at 28. The extra field is
  // only skipped, never read.
  const std::size_t name_length = read_u16_le(header, 26);
  const std::size_t extra_length = read_u16_le(header, 28);
  std::string name(name_length, '\0');
  if (!read_at(fd, entry.local_header_offset + kLocalHeaderSize, name.data(), name.size()) ||
      name != entry.name) {
    return std::nullopt;
  }
  return kLocalHeaderSize + name_length + extra_length;
}

// Compares two byte ranges 1 MiB at a time, through one buffer split into two halves. A short read
// on either side counts as a difference.
bool same_bytes(int a, std::uint64_t a_offset, int b, std::uint64_t b_offset, std::uint64_t length,
                std::vector<char>& buffer) {
  constexpr std::size_t kStep = std::size_t{1024} * 1024;
  buffer.resize(2 * kStep);
  for (std::uint64_t done = 0; done < length;) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kStep));
    if (!read_at(a, a_offset + done, buffer.data(), step) ||
        !read_at(b, b_offset + done, buffer.data() + kStep, step) ||
        !std::equal(buffer.data(), buffer.data() + step, buffer.data() + kStep)) {
      return false;
    }
    done += step;
  }
  return true;
}

// Whether an entry holds exactly what the patcher writes for `file`: deflate
// and the encryption give the same bytes for the same input.
bool entry_holds_file(int fd, const RfsEntry& entry, const fs::path& file,
                      std::optional<std::string_view> password) {
  auto contents = read_whole_file(file);
  if (!contents) return false;
  const auto crc = static_cast<std::uint32_t>(crc32_z(
      crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(contents->data()), contents->size()));
  // Header checks come first: CRC, size, deflate method, and whether the encryption flag agrees
  // with having a password. Only after these pass is the file compressed again and compared with
  // the stored data.
  if (entry.crc32 != crc || entry.uncompressed_size != contents->size() || entry.method != 8 ||
      (entry.flags & 1) != (password ? 1 : 0)) {
    return false;
  }
  auto compressed = deflate_raw(*contents);
  if (!compressed) return false;
  const std::string stored =
      password ? zipcrypto_encrypt(*compressed, *password, crc) : std::move(*compressed);
  const auto header = local_header_length(fd, entry);
  if (!header || entry.compressed_size != stored.size()) return false;
  std::string data(stored.size(), '\0');
  return read_at(fd, entry.local_header_offset + *header, data.data(), data.size()) &&
         data == stored;
}

}  // namespace

// a.rfs becomes a.rfs.patching next to the archive; a name with no extension, such as a, becomes
// a.rfs.patching.
fs::path rfs_patching_path(const fs::path& archive) {
  fs::path temp = archive;
  temp.replace_extension("rfs.patching");
  return temp;
}

// True only when `archive` is exactly what patching `original` with the folder would produce.
// Every entry that is not replaced must be kept with identical header and data bytes, and every
// replacement must appear once with the bytes the patcher would write. A read failure, an empty or
// unlistable folder, or a duplicate name gives false. Entry order and offsets may differ.
bool rfs_archive_is_patched(const fs::path& archive, const fs::path& original,
                            std::string_view relative_path, const fs::path& replacement_folder) {
  auto files = list_folder_files(replacement_folder);
  if (!files || files->empty()) return false;
  std::map<std::string, fs::path, std::less<>> replacements;
  for (const fs::path& file : *files) {
    if (file.has_filename())
      replacements.emplace(base::to_valid_utf8(file.filename().string()), file);
  }
  auto patched = read_archive(archive);
  auto source = read_archive(original);
  if (!patched || !source) return false;
  std::map<std::string_view, const RfsEntry*> kept;
  for (const RfsEntry& entry : source->entries) {
    // An original with two kept entries of the same name answers false.
    if (!replacements.contains(entry.name) && !kept.emplace(entry.name, &entry).second) {
      return false;
    }
  }
  // kept.size() counts distinct kept names, and each replacement must appear exactly once.
  if (patched->entries.size() != kept.size() + replacements.size()) return false;
  const auto password = rfs_password_for(relative_path);
  const int patched_fd = patched->file.get();
  std::set<std::string_view> seen;
  std::vector<char> buffer;
  for (const RfsEntry& entry : patched->entries) {
    // A duplicate name in the patched archive answers false.
    if (!seen.insert(entry.name).second) return false;
    if (const auto replacement = replacements.find(entry.name); replacement != replacements.end()) {
      if (!entry_holds_file(patched_fd, entry, replacement->second, password)) return false;
      continue;
    }
    const auto found = kept.find(entry.name);
    if (found == kept.end()) return false;
    const RfsEntry& old = *found->second;
    if (entry.crc32 != old.crc32 || entry.compressed_size != old.compressed_size ||
        entry.uncompressed_size != old.uncompressed_size || entry.method != old.method ||
        entry.flags != old.flags) {
      return false;
    }
    const auto header = local_header_length(patched_fd, entry);
    // The header and data bytes are compared from each entry's own offset, so the two local
    // headers must have the same length first; the offsets themselves may differ.
    if (!header || header != local_header_length(source->file.get(), old) ||
        !same_bytes(patched_fd, entry.local_header_offset, source->file.get(),
                    old.local_header_offset, *header + entry.compressed_size, buffer)) {
      return false;
    }
  }
  return true;
}

// An empty folder counts as held, since there is nothing to patch in; a folder that cannot be
// listed answers false.
bool rfs_archive_holds_replacements(const fs::path& archive, const fs::path& replacement_folder) {
  auto files = list_folder_files(replacement_folder);
  if (!files) return false;
  if (files->empty()) return true;
  auto read = read_archive(archive);
  return read && entries_hold_files(read->entries, *files);
}

// Returns true when the archive was rewritten, false when there was nothing to change, or the
// error text.
Result<bool> patch_rfs_archive(const fs::path& archive, std::string_view relative_path,
                               const fs::path& replacement_folder, const RfsPatchHooks& hooks) {
  return Patcher(archive, relative_path, replacement_folder, hooks).run();
}

}  // namespace tolm::files
