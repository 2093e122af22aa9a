/*
 * Tests the ZIP record helpers: little-endian packing and reading, writing local and central
 * directory headers through a BufferedWriter into a real file, reading a central header back with
 * bounds checks, and deriving DOS time and date fields from a file's modification time. written_by
 * captures the bytes a write lambda produced, and sample_entry gives every field a distinct value
 * so that a field written at the wrong offset shows up.
 */
#include "files/zip_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "files/file_io.hpp"
#include "support/temp_dir.hpp"
#include "zip_fixtures.hpp"

namespace tolm::files {
namespace {

using test::TempDir;

// The writer lives in an inner block, so it is flushed and destroyed before file->reset() closes
// the file, and only then is the file read back.
std::string written_by(const TempDir& dir, const std::function<Status(BufferedWriter&)>& write) {
  auto path = dir / "out.bin";
  auto file = create_for_writing(path);
  EXPECT_TRUE(file.has_value());
  {
    BufferedWriter writer(file->get(), 64);
    EXPECT_TRUE(write(writer).has_value());
    EXPECT_TRUE(writer.flush().has_value());
  }
  file->reset();
  return test::read_file(path);
}

RfsEntry sample_entry() {
  RfsEntry entry;
  entry.version_made_by = 0x031e;
  entry.version_needed = 20;
  entry.flags = 1;
  entry.method = 8;
  entry.time = 0x6b2f;
  entry.date = 0x5841;
  entry.crc32 = 0xdeadbeef;
  entry.compressed_size = 1234;
  entry.uncompressed_size = 5678;
  entry.name = "dir/name.txt";
  // A non-empty extra field shows whether a header writes it or leaves it out.
  entry.extra = std::string("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9);
  entry.comment = "note";
  entry.local_header_offset = 0x01020304;
  return entry;
}

TEST(ZipRecords, LittleEndianHelpers) {
  std::string buffer;
  push_u16_le(buffer, 0xa1b2);
  push_u32_le(buffer, 0x01020304);
  // Low byte first: 0xa1b2 is stored as b2 a1 and 0x01020304 as 04 03 02 01.
  EXPECT_EQ(buffer, std::string("\xb2\xa1\x04\x03\x02\x01", 6));
  EXPECT_EQ(read_u16_le(buffer, 0), 0xa1b2);
  EXPECT_EQ(read_u32_le(buffer, 2), 0x01020304u);
  EXPECT_EQ(read_u32_le(std::string("\xff\xff\xff\xff", 4), 0), 0xffffffffu);
}

TEST(ZipRecords, LocalHeaderIsThirtyBytesAndTheNameWithoutTheExtraField) {
  TempDir dir;
  RfsEntry entry = sample_entry();
  std::string bytes =
      written_by(dir, [&](BufferedWriter& w) { return write_local_file_header(w, entry); });
  // The header is 30 fixed bytes plus the name; the entry's nine-byte extra field is left out, and
  // its length field reads 0.
  ASSERT_EQ(bytes.size(), 30 + entry.name.size());
  EXPECT_EQ(read_u32_le(bytes, 0), kLocalHeaderSignature);
  // The field offsets are 4 version needed, 6 flags, 8 method, 10 time, 12 date, 14 CRC, 18
  // compressed size, 22 uncompressed size, 26 name length and 28 extra length.
  EXPECT_EQ(read_u16_le(bytes, 4), 20);
  EXPECT_EQ(read_u16_le(bytes, 6), 1);
  EXPECT_EQ(read_u16_le(bytes, 8), 8);
  EXPECT_EQ(read_u16_le(bytes, 10), 0x6b2f);
  EXPECT_EQ(read_u16_le(bytes, 12), 0x5841);
  EXPECT_EQ(read_u32_le(bytes, 14), 0xdeadbeefu);
  EXPECT_EQ(read_u32_le(bytes, 18), 1234u);
  EXPECT_EQ(read_u32_le(bytes, 22), 5678u);
  EXPECT_EQ(read_u16_le(bytes, 26), entry.name.size());
  EXPECT_EQ(read_u16_le(bytes, 28), 0);
  EXPECT_EQ(bytes.substr(30), entry.name);
}

TEST(ZipRecords, CentralHeaderReadBackKeepsFieldsAndZeroesDiskAndAttributes) {
  // A header as another tool wrote it, with disk number and attributes set.
  test::RawZipEntry raw{.name = "a/b.txt",
                        .data = "xyz",
                        .extra = "\x01\x00\x02\x00zz",
                        .comment = "c1",
                        .external_attributes = 0x81a40000u,
                        .internal_attributes = 1};
  std::string archive = test::build_raw_zip({raw});
  // The only local header starts at 0, so the central directory begins after its 30 fixed bytes,
  // the name, the extra field and the data; the 22 bytes of the end record are cut from the tail.
  std::size_t directory_at = 30 + raw.name.size() + raw.extra.size() + raw.data.size();
  std::string directory = archive.substr(directory_at, archive.size() - directory_at - 22);
  directory[34] = 7;  // disk number start

  std::size_t size = 0;
  // size receives the header's full length, the fixed part plus name, extra field and comment,
  // which here is the whole directory.
  auto entry = read_central_directory_header(directory, 0, size);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(size, directory.size());
  EXPECT_EQ(entry->name, "a/b.txt");
  EXPECT_EQ(entry->extra, raw.extra);
  EXPECT_EQ(entry->comment, "c1");
  EXPECT_EQ(entry->crc32, test::crc32_of("xyz"));
  EXPECT_EQ(entry->local_header_offset, 0u);

  TempDir dir;
  std::string written =
      written_by(dir, [&](BufferedWriter& w) { return write_central_directory_header(w, *entry); });
  ASSERT_EQ(written.size(), directory.size());
  EXPECT_EQ(read_u16_le(written, 34), 0);
  EXPECT_EQ(read_u16_le(written, 36), 0);
  // Offsets 34, 36 and 38 hold disk number start, internal attributes and external attributes; the
  // writer sets all three to zero whatever was read.
  EXPECT_EQ(read_u32_le(written, 38), 0u);
  // Everything else is as read.
  std::string expected = directory;
  expected.replace(34, 8, std::string(8, '\0'));
  EXPECT_EQ(written, expected);
}

TEST(ZipRecords, CentralHeaderRoundTripsThroughTheReader) {
  TempDir dir;
  RfsEntry entry = sample_entry();
  std::string written =
      written_by(dir, [&](BufferedWriter& w) { return write_central_directory_header(w, entry); });
  std::size_t size = 0;
  auto back = read_central_directory_header(written, 0, size);
  ASSERT_TRUE(back.has_value());
  // 46 fixed bytes plus the name, extra field and comment.
  EXPECT_EQ(size, 46 + entry.name.size() + entry.extra.size() + entry.comment.size());
  EXPECT_EQ(back->version_made_by, entry.version_made_by);
  EXPECT_EQ(back->flags, entry.flags);
  EXPECT_EQ(back->compressed_size, entry.compressed_size);
  EXPECT_EQ(back->uncompressed_size, entry.uncompressed_size);
  EXPECT_EQ(back->name, entry.name);
  EXPECT_EQ(back->extra, entry.extra);
  EXPECT_EQ(back->comment, entry.comment);
  EXPECT_EQ(back->local_header_offset, entry.local_header_offset);
}

TEST(ZipRecords, DamagedCentralHeadersAreNotReadBeyondTheirBytes) {
  TempDir dir;
  RfsEntry entry = sample_entry();
  std::string good =
      written_by(dir, [&](BufferedWriter& w) { return write_central_directory_header(w, entry); });
  std::size_t size = 0;
  // 45 bytes are one short of the fixed part; the next case keeps the fixed part but loses the
  // comment's last byte, then come a wrong signature and an offset past the end.
  EXPECT_FALSE(read_central_directory_header(good.substr(0, 45), 0, size));
  EXPECT_FALSE(read_central_directory_header(good.substr(0, good.size() - 1), 0, size));
  std::string bad_signature = good;
  bad_signature[0] = 'Q';
  EXPECT_FALSE(read_central_directory_header(bad_signature, 0, size));
  EXPECT_FALSE(read_central_directory_header(good, good.size() + 10, size));
}

class DosTimeTest : public ::testing::Test {
 protected:
  // Local time far from UTC: the result must not depend on it.
  test::ScopedEnv tz_{"TZ", "Asia/Tokyo"};
  // tzset makes the C library reread TZ after the environment has changed.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }

  std::filesystem::path file_with_mtime(std::time_t when) {
    auto path = dir_ / "f.bin";
    test::write_file(path, "x");
    timespec times[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  TempDir dir_;
};

// timegm reads the fields as UTC, so the instants do not depend on TZ.
std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

TEST_F(DosTimeTest, UtcFieldsAndTheRangeLimits) {
  struct Case {
    std::time_t when;
    DosTime expected;
  };
  // Time packs hour*2048 + minute*32 + seconds/2, so 17 and 16 seconds both give 8. Date packs
  // (year-1980)*512 + month*32 + day, so 1980-01-01 gives 33. Instants before 1980, or after 2107
  // (year 127, the largest that 7 bits hold), give kDosEpoch. In the Tokyo case the expected date
  // stays June 30, so the fields are taken in UTC.
  const Case cases[] = {
      {utc(2024, 2, 29, 13, 45, 17), {13 * 2048 + 45 * 32 + 8, (2024 - 1980) * 512 + 2 * 32 + 29}},
      {utc(2024, 2, 29, 13, 45, 16), {13 * 2048 + 45 * 32 + 8, (2024 - 1980) * 512 + 2 * 32 + 29}},
      {utc(1980, 1, 1, 0, 0, 0), {0, 33}},
      {utc(1979, 12, 31, 23, 59, 59), kDosEpoch},
      {utc(2107, 12, 31, 23, 59, 59), {23 * 2048 + 59 * 32 + 29, 127 * 512 + 12 * 32 + 31}},
      {utc(2108, 1, 1, 0, 0, 0), kDosEpoch},
      // 23:30 UTC is already the next day in Tokyo.
      {utc(2023, 6, 30, 23, 30, 0), {23 * 2048 + 30 * 32, 43 * 512 + 6 * 32 + 30}},
  };
  for (const Case& c : cases) {
    DosTime got = dos_time_of_file(file_with_mtime(c.when));
    EXPECT_EQ(got.time, c.expected.time) << c.when;
    EXPECT_EQ(got.date, c.expected.date) << c.when;
  }
}

TEST_F(DosTimeTest, MissingFileGivesTheDosEpoch) {
  // {0, 33} is midnight on 1980-01-01; it is also the result when the file cannot be found.
  EXPECT_EQ(dos_time_of_file(dir_ / "missing"), (DosTime{0, 33}));
}

}  // namespace
}  // namespace tolm::files
