/*
 * Builds and inspects ZIP archives for tests. make_zip writes a well-formed archive through
 * libzip. build_raw_zip lays out local headers, the central directory and the end record byte by
 * byte with the little-endian helpers put16 and put32, so a test can set fields that libzip would
 * otherwise choose itself. raw_deflate supplies compressed data for such raw entries. read_zip
 * opens an archive read-only with libzip and returns each entry's name, method, encryption flag
 * and decompressed bytes, and run_command and have_program let tests call external tools through
 * the shell.
 */
#include "zip_fixtures.hpp"

#include <sys/wait.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

namespace tolm::test {

namespace {

// Writes the low 16 bits least significant byte first; any higher bits are dropped.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// Two 16-bit halves, low half first, give the four little-endian bytes; 0x04034b50 becomes 50 4b
// 03 04.
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

}  // namespace

std::uint32_t crc32_of(const std::string& data) {
  // crc32_z started from 0 gives the plain CRC-32 of the whole string, the value ZIP headers
  // store.
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

void make_zip(const std::filesystem::path& path, const std::vector<ZipFixtureEntry>& entries,
              const std::string& comment) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open " << error;
  for (const ZipFixtureEntry& entry : entries) {
    // libzip reads the data only in zip_close; `entries` outlives it.
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    ASSERT_NE(source, nullptr);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << zip_strerror(archive) << " for " << entry.name;
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                       entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0),
              0);
    if (entry.password) {
      ASSERT_EQ(zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index),
                                        ZIP_EM_TRAD_PKWARE, entry.password->c_str()),
                0)
          << zip_strerror(archive);
    }
  }
  if (!comment.empty()) {
    ASSERT_EQ(
        zip_set_archive_comment(archive, comment.data(), static_cast<zip_uint16_t>(comment.size())),
        0);
  }
  // libzip writes nothing until zip_close, so the data, compression, encryption and comment set
  // above all take effect here.
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

std::string raw_deflate(const std::string& data) {
  z_stream stream{};
  // A window of -15 selects a 32 KiB window and raw deflate, with no zlib header or trailer, which
  // is the form ZIP method 8 stores.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the worst-case output size, so a single Z_FINISH call is expected to end the
  // stream without a second buffer.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string build_raw_zip(const std::vector<RawZipEntry>& entries, const std::string& comment) {
  std::string out;
  std::string directory;
  for (const RawZipEntry& entry : entries) {
    // The local header's offset is taken before the header is written; the central header repeats
    // it so that readers can find the entry.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    std::uint32_t crc = entry.crc.value_or(crc32_of(entry.data));
    put32(out, 0x04034b50);
    // The fields in order are version needed 20, flags, method, time 0 and date 33, which in DOS
    // form is day 1 plus month 1 times 32, in 1980.
    put16(out, 20);
    put16(out, entry.flags);
    put16(out, entry.method);
    put16(out, 0);
    put16(out, 33);
    put32(out, crc);
    // The data is stored exactly as given, so the compressed size is always its length, while the
    // uncompressed size may be overridden to describe deflated data or a deliberately wrong size.
    const std::uint32_t plain_size =
        entry.uncompressed_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
    put32(out, static_cast<std::uint32_t>(entry.data.size()));
    put32(out, plain_size);
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    // The local header gets the same extra field as the central one but no comment, which only the
    // central header can hold.
    put16(out, static_cast<std::uint32_t>(entry.extra.size()));
    out += entry.name;
    out += entry.extra;
    out += entry.data;

    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, entry.flags);
    put16(directory, entry.method);
    put16(directory, 0);
    put16(directory, 33);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(entry.data.size()));
    put32(directory, plain_size);
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, static_cast<std::uint32_t>(entry.extra.size()));
    put16(directory, static_cast<std::uint32_t>(entry.comment.size()));
    // A zero disk number start, then the attributes a test may set and the offset of the local
    // header.
    put16(directory, 0);
    put16(directory, entry.internal_attributes);
    put32(directory, entry.external_attributes);
    put32(directory, offset);
    directory += entry.name;
    directory += entry.extra;
    directory += entry.comment;
  }
  std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  // Disk numbers are 0, and the entry counts for this disk and in total are equal in a single-disk
  // archive.
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return out;
}

std::optional<ReadArchive> read_zip(const std::filesystem::path& path,
                                    const std::optional<std::string>& password,
                                    bool check_consistency) {
  int error = 0;
  // zip_discard closes the archive without writing anything back, on every return path.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_RDONLY | (check_consistency ? ZIP_CHECKCONS : 0), &error),
      &zip_discard);
  if (!archive) {
    ADD_FAILURE() << "libzip cannot open " << path << ": error " << error;
    return std::nullopt;
  }
  if (password) zip_set_default_password(archive.get(), password->c_str());
  ReadArchive out;
  int comment_length = 0;
  if (const char* comment =
          zip_get_archive_comment(archive.get(), &comment_length, ZIP_FL_ENC_RAW)) {
    out.comment.assign(comment, static_cast<std::size_t>(comment_length));
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_STRICT, &stat) != 0) {
      ADD_FAILURE() << "stat " << i << ": " << zip_strerror(archive.get());
      return std::nullopt;
    }
    ReadEntry entry;
    entry.name = stat.name;
    entry.encrypted = stat.encryption_method != ZIP_EM_NONE;
    entry.method = stat.comp_method;
    // The opened entry is decrypted with the default password and decompressed, so data receives
    // the plain content.
    zip_file_t* file = zip_fopen_index(archive.get(), index, 0);
    if (file == nullptr) {
      ADD_FAILURE() << "open " << entry.name << ": " << zip_strerror(archive.get());
      return std::nullopt;
    }
    char buffer[4096];
    for (;;) {
      // Reads 4 KiB at a time until zip_fread returns 0; any negative result fails the whole read.
      zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        ADD_FAILURE() << "read " << entry.name << ": " << zip_file_strerror(file);
        zip_fclose(file);
        return std::nullopt;
      }
      if (n == 0) break;
      entry.data.append(buffer, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    out.entries.push_back(std::move(entry));
  }
  return out;
}

int run_command(const std::string& command_line) {
  int status = std::system(command_line.c_str());
  // std::system gives -1 when no shell could be run; a child that did not exit normally, such as
  // one killed by a signal, is also reported as -1.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool have_program(const std::string& name) {
  // `command -v` exits 0 only when the shell finds the name; its output is discarded.
  return run_command("command -v " + name + " >/dev/null 2>&1") == 0;
}

}  // namespace tolm::test
