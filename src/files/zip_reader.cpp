/*
 * Wraps a libzip archive opened over a file descriptor and hands out streams over its entries.
 * ZipReader owns the archive through a deleter that discards it, and each ZipEntryStream owns one
 * open entry that zip_fclose closes. The metadata calls and open_entry look an entry up by index
 * and turn libzip's error state into text. The missing-password and unsupported-method codes are
 * mapped to the program's fixed texts.
 */
#include "files/zip_reader.hpp"

#include <zip.h>

namespace tolm::files {

namespace {

// zip_fdopen reports failure only as a code, with no archive to carry the error, so a temporary
// zip_error_t is built from the code and freed once its text is copied.
std::string error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Reads the archive's last error. The password and method codes become the same fixed texts that
// open_entry returns for those cases, and any other code gives libzip's own text.
std::string archive_error_text(zip_t* archive) {
  zip_error_t* error = zip_get_error(archive);
  if (zip_error_code_zip(error) == ZIP_ER_NOPASSWD) return kPasswordRequiredText;
  if (zip_error_code_zip(error) == ZIP_ER_COMPNOTSUPP) return kMethodNotSupportedText;
  return zip_error_strerror(error);
}

}  // namespace

void ZipEntryStream::Close::operator()(zip_file* file) const {
  zip_fclose(file);
}

// zip_discard rather than zip_close: the archive is only read, so nothing is written back when it
// is freed.
void ZipReader::Discard::operator()(zip* archive) const {
  zip_discard(archive);
}

// A negative count from zip_fread is an error. The CRC code is checked first so that a data
// mismatch gets its own message, and every other failure takes the entry's libzip text. Zero
// passes through as the end of the entry.
Result<std::size_t> ZipEntryStream::read(void* data, std::size_t size) {
  zip_int64_t n = zip_fread(file_.get(), data, size);
  if (n < 0) {
    if (zip_error_code_zip(zip_file_get_error(file_.get())) == ZIP_ER_CRC) {
      return fail(kCrcMismatchText);
    }
    return fail(zip_file_strerror(file_.get()));
  }
  return static_cast<std::size_t>(n);
}

Result<ZipReader> ZipReader::open(FileHandle file, bool check_consistency) {
  int code = 0;
  // `file` is released only after zip_fdopen succeeds, so on failure the handle still holds the
  // descriptor.
  zip_t* archive = zip_fdopen(file.get(), check_consistency ? ZIP_CHECKCONS : 0, &code);
  if (archive == nullptr) return fail(error_text(code));
  file.release();  // closed by libzip from now on
  return ZipReader(archive);
}

std::uint64_t ZipReader::entry_count() const {
  zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  // zip_get_num_entries returns -1 on error, and that is reported as zero entries rather than as a
  // failure.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<std::string> ZipReader::entry_name(std::uint64_t index) const {
  // Strict: a name without the UTF-8 flag is code page 437 even when its
  // bytes happen to be valid UTF-8.
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_STRICT);
  if (name == nullptr) return fail(archive_error_text(archive_.get()));
  return std::string(name);
}

std::optional<std::string_view> ZipReader::raw_entry_name(std::uint64_t index) const {
  // ZIP_FL_ENC_RAW gives the name bytes as stored, with no code page conversion. A null result for
  // a bad index becomes none, with no error text.
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return std::nullopt;
  return std::string_view(name);
}

Result<ZipEntryInfo> ZipReader::entry_info(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, 0, &stat) != 0) {
    return fail(archive_error_text(archive_.get()));
  }
  ZipEntryInfo info;
  // Fields libzip did not fill keep their defaults: size 0 and no CRC.
  if (stat.valid & ZIP_STAT_SIZE) info.size = stat.size;
  if (stat.valid & ZIP_STAT_CRC) info.crc = stat.crc;
  return info;
}

Result<ZipEntryStream> ZipReader::open_entry(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, 0, &stat) != 0) {
    return fail(archive_error_text(archive_.get()));
  }
  // Encryption and method are checked from the stat before the entry is opened, so an encrypted or
  // unsupported entry fails with the fixed text before libzip tries to read it.
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    return fail(kPasswordRequiredText);
  }
  // libzip could read more methods; the distribution uses only these two.
  if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != ZIP_CM_STORE &&
      stat.comp_method != ZIP_CM_DEFLATE) {
    return fail(kMethodNotSupportedText);
  }
  zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
  if (file == nullptr) return fail(archive_error_text(archive_.get()));
  return ZipEntryStream(file);
}

}  // namespace tolm::files
