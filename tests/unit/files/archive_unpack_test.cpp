/*
 * Tests the archive unpacker through its entry points: extract_archive writes one zip into a
 * destination folder, archive_target_folder gives the folder beside an archive, unpack_archives
 * picks which queued or listed archives to unpack, and remove_unpack_leftovers settles swaps that
 * were cut short. Archives are built either byte by byte with build_raw_zip, so names, flags,
 * methods, CRCs and sizes can be set to anything, or with make_zip. Each test works in a fresh
 * TempDir and opens the log beneath it in SetUp, so files on disk and log lines can be checked
 * after each call. Error strings are compared in full, including the archive path and entry index
 * they carry.
 */
#include "files/archive_unpack.hpp"

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "files/zip_reader.hpp"
#include "support/temp_dir.hpp"
#include "zip_fixtures.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Every file below `root`, as '/' separated relative paths.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories are skipped, so an entry that only makes a folder adds nothing to the set.
    // relative() gives paths from root, so root/deep/er/file.bin becomes deep/er/file.bin.
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

class ArchiveUnpackTest : public ::testing::Test {
 protected:
  // The log goes inside the test's temporary folder, so a test that reads the log file sees only
  // its own run.
  void SetUp() override { base::init_log(dir_ / "logs"); }
  // As a base member it is built before any member of a derived fixture, which lets
  // UnpackArchivesTest::game_ be initialised from it.
  TempDir dir_;
};

// Only three of the twelve entries are written. Backslashes become '/'. Names that climb with
// '..', start with '/' or a drive, hold '.' or empty segments, are empty, or end in a slash are
// skipped without failing the extraction.
TEST_F(ArchiveUnpackTest, WritesSafeEntriesAndSkipsEveryOtherName) {
  fs::path archive = dir_ / "in.zip";
  write_file(archive, test::build_raw_zip({
                          {.name = "Textures\\Sky.dds", .data = "sky"},
                          {.name = "../evil.txt", .data = "evil"},
                          {.name = "a/./b.txt", .data = "dot"},
                          {.name = "/abs.txt", .data = "abs"},
                          {.name = "a//b.txt", .data = "double"},
                          {.name = "dir/", .data = ""},
                          {.name = "", .data = "empty name"},
                          {.name = "..\\up.txt", .data = "backslash up"},
                          {.name = "C:/drive.txt", .data = "drive"},
                          {.name = "sub/..", .data = "dotdot last"},
                          {.name = "good.txt", .data = "good"},
                          {.name = "deep/er/file.bin", .data = "deep"},
                      }));
  fs::path destination = dir_ / "out" / "dest";
  fs::create_directories(destination);
  // A file already at an entry's path is overwritten, and a file the archive does not name is
  // kept, so the destination is not cleared first.
  write_file(destination / "good.txt", "old contents, replaced");
  write_file(destination / "unrelated.txt", "stays");

  auto result = extract_archive(archive, destination);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(files_under(destination), (std::set<std::string>{"Textures/Sky.dds", "good.txt",
                                                             "deep/er/file.bin", "unrelated.txt"}));
  EXPECT_EQ(read_file(destination / "Textures" / "Sky.dds"), "sky");
  EXPECT_EQ(read_file(destination / "good.txt"), "good");
  EXPECT_EQ(read_file(destination / "unrelated.txt"), "stays");
  // Nothing beside or above the destination.
  EXPECT_EQ(files_under(dir_ / "out").size(), 4u);
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "evil.txt"));
  // The directory entry "dir/" creates no folder.
  EXPECT_FALSE(fs::exists(destination / "dir"));
}

// Both methods carry the same 200000-byte buffer, and the zero-length entry must still produce an
// empty regular file.
TEST_F(ArchiveUnpackTest, StoredAndDeflatedEntriesOfAnyLength) {
  fs::path archive = dir_ / "in.zip";
  std::string big;
  // Stepping by 7919 over 26 letters gives a varied pattern that deflate has to encode; for
  // example, i=1 gives 7919 % 26 = 15, so the byte is 'p'.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  test::make_zip(archive, {{.name = "stored.bin", .data = big, .deflate = false},
                           {.name = "deflated.bin", .data = big},
                           {.name = "empty.txt", .data = ""}});
  fs::path destination = dir_ / "dest";
  ASSERT_TRUE(extract_archive(archive, destination));
  EXPECT_EQ(read_file(destination / "stored.bin"), big);
  EXPECT_EQ(read_file(destination / "deflated.bin"), big);
  EXPECT_TRUE(fs::is_regular_file(destination / "empty.txt"));
  EXPECT_EQ(fs::file_size(destination / "empty.txt"), 0u);
}

// The missing parents a and b are created even though there is nothing to write.
TEST_F(ArchiveUnpackTest, ArchiveWithoutEntriesLeavesAnEmptyFolder) {
  fs::path archive = dir_ / "empty.zip";
  write_file(archive, test::build_raw_zip({}));
  fs::path destination = dir_ / "a" / "b";
  ASSERT_TRUE(extract_archive(archive, destination));
  EXPECT_TRUE(fs::is_directory(destination));
  EXPECT_TRUE(fs::is_empty(destination));
}

// Entries are counted from zero, so the bad third entry is reported as index 2. The two entries
// before it stay on disk, and the entry after it is never written.
TEST_F(ArchiveUnpackTest, EntryErrorsNameTheArchiveAndTheIndex) {
  struct Case {
    const char* label;
    test::RawZipEntry bad;
    std::string reader_text;
  };
  const Case cases[] = {
      {"traditional encryption",
       {.name = "secret.txt", .data = "xxxxxxxxxxxxsecret", .flags = 1},
       "Password required to decrypt file"},
      {"bzip2", {.name = "b.bin", .data = "BZh", .method = 12}, "Compression method not supported"},
      {"lzma", {.name = "l.bin", .data = "xx", .method = 14}, "Compression method not supported"},
      {"unknown method",
       {.name = "u.bin", .data = "xx", .method = 77},
       "Compression method not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path archive = dir_ / "in.zip";
    write_file(archive, test::build_raw_zip({{.name = "first.txt", .data = "1"},
                                             {.name = "second.txt", .data = "2"},
                                             c.bad,
                                             {.name = "after.txt", .data = "never"}}));
    // Each case gets its own destination named after its label, so files left by one case cannot
    // satisfy the next; the archive itself is rewritten each time.
    fs::path destination = dir_ / c.label;
    auto result = extract_archive(archive, destination);
    ASSERT_FALSE(result);
    // The error joins the archive path, the entry index and the zip reader's own message.
    EXPECT_EQ(result.error(), archive.string() + ": запись 2: " + c.reader_text);
    EXPECT_EQ(files_under(destination), (std::set<std::string>{"first.txt", "second.txt"}));
  }
}

// A real encrypted entry is refused with the same message as the hand-built one, and the open
// entry before it is still written.
TEST_F(ArchiveUnpackTest, EncryptedEntryMadeByLibzipIsRefusedToo) {
  fs::path archive = dir_ / "in.zip";
  test::make_zip(archive, {{.name = "open.txt", .data = "open"},
                           {.name = "locked.txt", .data = "locked", .password = "pw"}});
  auto result = extract_archive(archive, dir_ / "dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), archive.string() + ": запись 1: Password required to decrypt file");
  EXPECT_EQ(read_file(dir_ / "dest" / "open.txt"), "open");
}

// A stored CRC that does not match the data fails the extraction. The error names the entry with
// '/' separators, and no partial file is left for it.
TEST_F(ArchiveUnpackTest, DamagedDataIsAnUnpackingError) {
  fs::path archive = dir_ / "in.zip";
  write_file(archive, test::build_raw_zip(
                          {{.name = "Data\\bad.bin", .data = "payload", .crc = 0x12345678}}));
  auto result = extract_archive(archive, dir_ / "dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string("Распаковка Data/bad.bin: ") + kCrcMismatchText);
  EXPECT_FALSE(fs::exists(dir_ / "dest" / "Data" / "bad.bin"));
}

// libzip reads a deflated entry to the end of its stream whatever size the
// directory states; the extraction holds the data to the stated size, which
// the free space was checked against, and keeps no file of a refused entry.
TEST_F(ArchiveUnpackTest, AnEntryWhoseDataIsNotItsRecordedSizeIsRefusedAndRemoved) {
  std::string data;
  for (int i = 0; i < 100'000; ++i) data += static_cast<char>('a' + (i * 7919) % 26);
  struct Case {
    std::uint32_t declared;
    std::string error;
  };
  // At 1000 the 100000 inflated bytes overrun the stated size, so reading stops at the limit and
  // reports the overflow. At 200000 the stream ends early, and both counts appear in the message.
  const std::vector<Case> cases = {
      {1000, "Распаковка bad.bin: данные записи длиннее указанного в архиве размера (1000 байт)"},
      {200'000,
       "Распаковка bad.bin: данные записи короче указанного в архиве размера (получено 100000 "
       "из 200000 байт)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    const fs::path archive = dir_ / "in.zip";
    write_file(archive, test::build_raw_zip({{.name = "first.txt", .data = "first"},
                                             {.name = "bad.bin",
                                              .data = test::raw_deflate(data),
                                              .method = 8,
                                              .crc = test::crc32_of(data),
                                              .uncompressed_size = c.declared}}));
    // Separate destinations per declared size, so the file check sees only this case's output.
    const fs::path destination = dir_ / fmt::format("dest{}", c.declared);
    auto result = extract_archive(archive, destination);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The good entry before the refused one stays; the refused entry's file is gone.
    EXPECT_EQ(files_under(destination), std::set<std::string>{"first.txt"});
  }
}

// A missing archive and a file that is not a zip both fail before the destination is created. When
// the destination or an entry's folder is blocked by a file, the error names the path that could
// not be created.
TEST_F(ArchiveUnpackTest, ArchiveLevelFailures) {
  fs::path missing = dir_ / "missing.zip";
  auto result = extract_archive(missing, dir_ / "dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Открытие " + missing.string() + ": " + base::system_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(dir_ / "dest"));

  fs::path garbage = dir_ / "garbage.zip";
  // Three hundred 'g' bytes hold no end of central directory record, so the zip reader rejects the
  // file outright.
  write_file(garbage, std::string(300, 'g'));
  result = extract_archive(garbage, dir_ / "dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Чтение архива " + garbage.string() + ": Not a zip archive");
  EXPECT_FALSE(fs::exists(dir_ / "dest"));

  fs::path good = dir_ / "good.zip";
  write_file(good, test::build_raw_zip({{.name = "a.txt", .data = "a"}}));
  write_file(dir_ / "blocker", "a file where the folder should be");
  result = extract_archive(good, dir_ / "blocker" / "dest");
  ASSERT_FALSE(result);
  // Only the prefix is compared, because the rest is the system's error text.
  EXPECT_TRUE(result.error().starts_with("Создание " + (dir_ / "blocker" / "dest").string() + ": "))
      << result.error();

  // A file where an entry needs a folder.
  write_file(good, test::build_raw_zip({{.name = "x/a.txt", .data = "a"}}));
  // d2/x is a regular file, so the folder x needed by entry x/a.txt cannot be created there.
  write_file(dir_ / "d2" / "x", "file");
  result = extract_archive(good, dir_ / "d2");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Создание " + (dir_ / "d2" / "x").string() + ": "))
      << result.error();
}

// Name bytes are read as code page 437 unless bit 11 (0x0800) of the flags marks them as UTF-8. A
// Unicode Path extra field whose CRC matches the stored name gives the name actually used.
TEST_F(ArchiveUnpackTest, NamesAreDecodedAsTheEntriesSay) {
  const std::string cyrillic = "карта.txt";
  // The Unicode Path extra field: tag, size, version 1, CRC of the stored
  // name, the UTF-8 name.
  const std::string stored_name = "old.txt";
  const std::string unicode_name = "мир.txt";
  std::string unicode_path = "\x75\x70";
  // The field's data is one version byte, four CRC bytes and the name. "мир.txt" is 10 bytes in
  // UTF-8, so the size is 15, written low byte first: 15, then 0.
  std::size_t size = 5 + unicode_name.size();
  unicode_path += static_cast<char>(size & 0xff);
  unicode_path += static_cast<char>(size >> 8);
  unicode_path += '\x01';
  std::uint32_t name_crc = test::crc32_of(stored_name);
  // The CRC is written lowest byte first, like every integer in a zip record.
  for (int i = 0; i < 4; ++i) unicode_path += static_cast<char>((name_crc >> (8 * i)) & 0xff);
  unicode_path += unicode_name;

  fs::path archive = dir_ / "names.zip";
  write_file(archive, test::build_raw_zip({
                          {.name = "\x80t\x82.txt", .data = "cp437"},
                          {.name = cyrillic, .data = "flagged", .flags = 0x0800},
                          {.name = "\xc3\xa9.txt", .data = "unflagged utf-8"},
                          {.name = stored_name, .data = "extra field", .extra = unicode_path},
                      }));
  fs::path destination = dir_ / "dest";
  ASSERT_TRUE(extract_archive(archive, destination));
  // The expected name is the code page 437 reading of the raw bytes, written here with Unicode
  // escapes.
  EXPECT_EQ(read_file(destination / "\u00c7t\u00e9.txt"), "cp437");
  EXPECT_EQ(read_file(destination / cyrillic), "flagged");
  // Without the flag the bytes are code page 437 even when they look like UTF-8.
  EXPECT_EQ(read_file(destination / "\u251c\u2310.txt"), "unflagged utf-8");
  EXPECT_EQ(read_file(destination / unicode_name), "extra field");
  // The stored name is replaced, not written as well.
  EXPECT_FALSE(fs::exists(destination / stored_name));
}

// Only the last extension is dropped, whatever its letter case. ".zip" on its own counts as a stem
// with no extension in std::filesystem, so that folder keeps the archive's full name.
TEST(ArchiveTargetFolder, DropsTheLastExtensionOnly) {
  struct Case {
    const char* archive;
    const char* folder;
  };
  const Case cases[] = {
      {"/g/data/maps.zip", "/g/data/maps"},
      {"/g/data/a.b.zip", "/g/data/a.b"},
      {"/g/Data/Maps.ZIP", "/g/Data/Maps"},
      {"/g/.zip", "/g/.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_target_folder(c.archive), fs::path(c.folder));
}

// Runs unpack_archives on a game folder that has Data created up front, with a listing and
// signature cache that each test fills before calling unpack.
class UnpackArchivesTest : public ArchiveUnpackTest {
 protected:
  void add_archive(const std::string& key, const std::string& content) {
    test::make_zip(game_ / key, {{.name = "inner.txt", .data = content}});
  }
  void SetUp() override {
    ArchiveUnpackTest::SetUp();
    fs::create_directories(game_ / "Data");
  }
  // Unpacks with `unrecorded` as the archives `.gver` does not vouch for,
  // each added to the listing.
  Result<bool> unpack(const std::vector<std::string>& unrecorded, bool full = false) {
    std::set<std::string, std::less<>> lookups;
    for (const std::string& key : unrecorded) {
      // try_emplace leaves alone an entry the test already put in the listing; only keys that are
      // new get size 1.
      listing_.try_emplace(lookup_key(key), ListingEntry{key, 1});
      lookups.insert(lookup_key(key));
    }
    // The bool result is true when an archive was unpacked, as the record test below checks
    // against folder inodes.
    return unpack_archives(game_, listing_, lookups, signatures_, full);
  }
  // Built from dir_, which the base class has already constructed.
  fs::path game_ = dir_ / "game";
  ListingMap listing_;
  VerifiedFilesCache signatures_;
};

// A queued archive is unpacked even when its folder exists, and files the archive does not name
// are kept. A listed archive is unpacked only when its folder is missing. A queued key that is not
// a zip is passed over.
TEST_F(UnpackArchivesTest, QueuedArchivesAlwaysListedOnesOnlyWithoutTheirFolder) {
  add_archive("Data/Maps.ZIP", "maps v2");
  add_archive("Data/queued.zip", "queued v2");
  add_archive("Data/present.zip", "present v2");
  add_archive("Data/fresh.zip", "fresh");
  write_file(game_ / "Data" / "queued" / "inner.txt", "queued v1");
  write_file(game_ / "Data" / "queued" / "extra.txt", "stays");
  write_file(game_ / "Data" / "present" / "inner.txt", "present v1");
  for (const char* key : {"Data/queued.zip", "Data/present.zip", "Data/fresh.zip",
                          "patches/1-a.zip", "Data/readme.txt"}) {
    listing_.insert_or_assign(lookup_key(key), {key, 1});
  }
  // The backslash key and the upper case .ZIP must still resolve to the archive on disk, and
  // readme.txt is queued but is no archive.
  const std::vector<std::string> queue = {"Data\\Maps.ZIP", "Data/queued.zip", "Data/readme.txt"};

  ASSERT_TRUE(unpack(queue));
  EXPECT_EQ(read_file(game_ / "Data" / "Maps" / "inner.txt"), "maps v2");
  EXPECT_EQ(read_file(game_ / "Data" / "queued" / "inner.txt"), "queued v2");
  EXPECT_EQ(read_file(game_ / "Data" / "queued" / "extra.txt"), "stays");
  // present.zip is listed and has its folder, and is not queued, so its old contents stay.
  EXPECT_EQ(read_file(game_ / "Data" / "present" / "inner.txt"), "present v1");
  EXPECT_EQ(read_file(game_ / "Data" / "fresh" / "inner.txt"), "fresh");

  std::string log = read_file(*base::log_file_path());
  // The log writes a key's backslash as two.
  for (const char* key : {"Data\\\\Maps.ZIP", "Data/queued.zip", "Data/fresh.zip"}) {
    EXPECT_NE(log.find(std::string("[INFO] check_files: распаковка архива ") + key + "\n"),
              std::string::npos)
        << key;
  }
  EXPECT_EQ(log.find("распаковка архива Data/present.zip"), std::string::npos);
  // The second search starts after the first mention of Data/queued.zip, so a match would mean it
  // was unpacked twice.
  EXPECT_EQ(log.find("распаковка архива Data/queued.zip\n", log.find("Data/queued.zip") + 1),
            std::string::npos);
}

// The folder is replaced whole: a failed unpacking leaves the old folder as
// it was and nothing beside it, and a link in the old folder is not written
// through.
TEST_F(UnpackArchivesTest, AFailedUnpackingLeavesTheOldFolderAndALinkIsNotFollowed) {
  write_file(game_ / "Data" / "pack" / "inner.txt", "inner v1");
  write_file(game_ / "Data" / "pack" / "other.txt", "other v1");
  // other.txt's CRC is wrong, so the unpacking fails after inner.txt has already been written to
  // staging.
  write_file(game_ / "Data" / "pack.zip",
             test::build_raw_zip({{.name = "inner.txt", .data = "inner v2"},
                                  {.name = "other.txt", .data = "other v2", .crc = 1}}));
  const std::vector<std::string> queue = {"Data/pack.zip"};
  auto result = unpack(queue);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string("Распаковка other.txt: ") + kCrcMismatchText);
  EXPECT_EQ(read_file(game_ / "Data" / "pack" / "inner.txt"), "inner v1");
  EXPECT_EQ(read_file(game_ / "Data" / "pack" / "other.txt"), "other v1");
  // The staging folder is gone too: Data holds only the archive and the untouched old folder.
  EXPECT_EQ(files_under(game_ / "Data"),
            (std::set<std::string>{"pack.zip", "pack/inner.txt", "pack/other.txt"}));

  // A link where an entry goes, and an earlier run's half-done staging.
  const fs::path outside = dir_ / "outside.txt";
  write_file(outside, "must stay");
  fs::remove(game_ / "Data" / "pack" / "inner.txt");
  // inner.txt becomes a link to a file outside the game folder. The new folder replaces the old
  // one instead of writing into it, so the target keeps its content.
  fs::create_symlink(outside, game_ / "Data" / "pack" / "inner.txt");
  // A staging folder left by an earlier run must neither block the unpacking nor remain
  // afterwards.
  write_file(game_ / "Data" / ".pack.unpacking" / "half.txt", "left by a kill");
  write_file(game_ / "Data" / "pack.zip",
             test::build_raw_zip({{.name = "inner.txt", .data = "inner v2"}}));
  ASSERT_TRUE(unpack(queue));
  EXPECT_EQ(read_file(outside), "must stay");
  EXPECT_FALSE(fs::is_symlink(game_ / "Data" / "pack" / "inner.txt"));
  EXPECT_EQ(read_file(game_ / "Data" / "pack" / "inner.txt"), "inner v2");
  EXPECT_EQ(read_file(game_ / "Data" / "pack" / "other.txt"), "other v1");  // beyond the archive
  EXPECT_FALSE(fs::exists(game_ / "Data" / ".pack.unpacking"));
}

// Only the listing knows this archive, and it has neither file nor folder. The error quotes the
// listing's path form, not the lookup key.
TEST_F(UnpackArchivesTest, ListedArchiveWithNeitherFolderNorFileStopsTheStage) {
  listing_.insert_or_assign("data/gone.zip", {"Data/Gone.zip", 5});
  auto result = unpack({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Архив 'Data/Gone.zip' не найден на диске. Возможно, его удалил антивирус. "
            "Попробуйте запустить проверку файлов.");
}

// A queued archive with no file fails at opening, and the error carries the full path under the
// game folder.
TEST_F(UnpackArchivesTest, QueuedArchiveMissingOnDiskFailsToOpen) {
  const std::vector<std::string> queue = {"Data/lost.zip"};
  auto result = unpack(queue);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Открытие " + (game_ / "Data" / "lost.zip").string() + ": " +
                                base::system_error_text(ENOENT));
}

// Keys that climb out of the game folder, whether queued or listed, are skipped without error, and
// the safe key in the same run is still unpacked.
TEST_F(UnpackArchivesTest, UnsafeKeysNeverReachTheDisk) {
  add_archive("Data/ok.zip", "ok");
  const std::vector<std::string> queue = {"../outside.zip", "Data/ok.zip"};
  listing_.insert_or_assign("../../x.zip", {"../../x.zip", 1});
  ASSERT_TRUE(unpack(queue));
  EXPECT_EQ(read_file(game_ / "Data" / "ok" / "inner.txt"), "ok");
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
}

// The record beside a folder says which archive it was unpacked from: an
// archive `.gver` does not vouch for (a full check, a lost `.gver`) is not
// unpacked again when the record names it and the folder holds its entries,
// by size in a normal check and by content in a full one. A folder without
// that record is read in full: one that holds every entry only gets it.
TEST_F(UnpackArchivesTest, AFolderRecordedAsItsArchivesContentIsNotUnpackedAgain) {
  enum class Change {
    none,
    same_size_content,
    missing_file,
    other_record,
    no_record,
    no_record_and_same_size_content
  };
  struct Case {
    const char* name;
    Change change;
    bool full;
    bool unpacked;
  };
  const Case cases[] = {
      {"intact, normal check", Change::none, false, false},
      {"intact, full check", Change::none, true, false},
      {"a file changed within its size, normal check", Change::same_size_content, false, false},
      {"a file changed within its size, full check", Change::same_size_content, true, true},
      {"a file missing", Change::missing_file, false, true},
      {"recorded from another archive", Change::other_record, true, false},
      {"no record", Change::no_record, false, false},
      {"no record, a file changed within its size", Change::no_record_and_same_size_content, false,
       true},
  };
  const std::string key = "Data/pack.zip";
  const fs::path folder = game_ / "Data" / "pack";
  // The record holds the archive's signature followed by a newline, as each case checks.
  const fs::path record = game_ / "Data" / ".pack.unpacked";
  // A folder that was replaced has a new inode, which is how the test tells an unpacking from
  // none; a missing path gives 0.
  const auto inode = [](const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove(record);
    test::make_zip(game_ / key,
                   {{.name = "one.txt", .data = "one"}, {.name = "sub/two.txt", .data = "two"}});
    // The signature stored for the key is what the record must contain after each unpack.
    signatures_.insert_or_assign(lookup_key(key), "sig-1");
    // First unpacking, which creates the folder and its record before the change under test is
    // applied.
    ASSERT_TRUE(unpack({key}));
    ASSERT_EQ(read_file(record), "sig-1\n");
    // A file the archive does not name must survive in every case, whether or not the folder is
    // replaced.
    write_file(folder / "kept.txt", "the player's");
    switch (c.change) {
      case Change::none:
        break;
      case Change::same_size_content:
        // "ONE" has the same three bytes' length as "one", so only a comparison of content can
        // notice it.
        write_file(folder / "one.txt", "ONE");
        break;
      case Change::missing_file:
        fs::remove(folder / "sub" / "two.txt");
        break;
      case Change::other_record:
        // A record that names another signature is treated like no record. The intact folder is
        // compared with the archive and kept, even in a full check, and the record is rewritten.
        write_file(record, "sig-0\n");
        break;
      case Change::no_record:
        fs::remove(record);
        break;
      case Change::no_record_and_same_size_content:
        fs::remove(record);
        write_file(folder / "one.txt", "ONE");
        break;
    }
    const auto before = inode(folder);
    auto unpacked = unpack({key}, c.full);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(*unpacked, c.unpacked);
    // The inode changes exactly when the call reports an unpacking.
    EXPECT_EQ(inode(folder) != before, c.unpacked);
    if (c.unpacked) {
      EXPECT_EQ(read_file(folder / "one.txt"), "one");
      EXPECT_EQ(read_file(folder / "sub" / "two.txt"), "two");
    }
    EXPECT_EQ(read_file(folder / "kept.txt"), "the player's");
    // In every case the record ends up naming the current signature.
    EXPECT_EQ(read_file(record), "sig-1\n");
  }
}

// Where the file system cannot exchange two names, the old folder steps
// aside before the new one takes its name. Cut short in between, the next
// check puts the old folder back (and the player's files with it); once the
// new one is in place, the old one goes.
TEST_F(UnpackArchivesTest, AFolderSetAsideByACutShortSwapGoesBack) {
  const fs::path folder = game_ / "Data" / "pack";
  const fs::path replaced = game_ / "Data" / ".pack.replaced";
  const fs::path staging = game_ / "Data" / ".pack.unpacking";
  write_file(replaced / "inner.txt", "inner v1");
  write_file(replaced / "kept.txt", "the player's");
  write_file(staging / "inner.txt", "inner v2");
  // Only the set-aside folder and staging exist, so the set-aside one takes its name back with the
  // player's file, and staging is removed.
  remove_unpack_leftovers(folder);
  EXPECT_EQ(files_under(game_ / "Data"),
            (std::set<std::string>{"pack/inner.txt", "pack/kept.txt"}));
  EXPECT_EQ(read_file(folder / "inner.txt"), "inner v1");

  // The same state met by an unpacking: the player's file is carried over.
  fs::rename(folder, replaced);
  write_file(staging / "inner.txt", "inner v2");
  add_archive("Data/pack.zip", "inner v2");
  // The unpacking first puts the old folder back, so kept.txt is carried into the new one, then
  // finishes the swap and removes the set-aside copy.
  ASSERT_TRUE(unpack({"Data/pack.zip"}));
  EXPECT_EQ(read_file(folder / "inner.txt"), "inner v2");
  EXPECT_EQ(read_file(folder / "kept.txt"), "the player's");
  EXPECT_FALSE(fs::exists(replaced));

  // Killed after the new folder took its name: the old one goes.
  write_file(replaced / "inner.txt", "inner v1");
  remove_unpack_leftovers(folder);
  EXPECT_FALSE(fs::exists(replaced));
  EXPECT_EQ(read_file(folder / "inner.txt"), "inner v2");
}

}  // namespace
}  // namespace tolm::files
