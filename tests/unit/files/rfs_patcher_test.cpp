/*
 * Tests patching zip archives in place: files at the top of a replacement folder replace
 * same-named entries or are added, and kept entries are carried over as stored. A round trip
 * checks the result with libzip in strict mode, Python's zipfile and Info-ZIP unzip, and reads the
 * log lines. Other tests hand-build damaged or extreme archives from raw headers and check each
 * refusal text, that a refused archive keeps its bytes and no temporary file stays, the rename
 * retries through injected hooks and a manual clock, and the check that tells a patched archive
 * from others against its original.
 */
#include "files/rfs_patcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "files/zip_records.hpp"
#include "support/temp_dir.hpp"
#include "zip_fixtures.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::kGuiPassword;

// Raw (still compressed, still encrypted) bytes of every entry, by name.
std::map<std::string, std::string> raw_entries(const fs::path& path) {
  // Keys are the raw name bytes, so names differing only in case ("a.txt", "A.TXT") stay separate.
  std::map<std::string, std::string> out;
  int error = 0;
  // On a failed open the EXPECT records it and an empty map comes back, so later comparisons fail
  // instead of crashing.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // ZIP_FL_ENC_RAW gives the name bytes as stored, with no conversion.
    std::string name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    // As stored: still compressed, still encrypted.
    zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_ENCRYPTED);
    EXPECT_NE(file, nullptr) << name;
    if (file == nullptr) continue;
    std::string data;
    char buffer[4096];
    zip_int64_t n;
    // zip_fread returns 0 at the end and -1 on error; either ends the loop, so a read error only
    // cuts the data short.
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0)
      data.append(buffer, static_cast<std::size_t>(n));
    zip_fclose(file);
    out[name] = data;
  }
  // zip_discard closes the handle without writing anything back to the archive.
  zip_discard(archive);
  return out;
}

// Empty when no log file path is known.
std::string log_text() {
  auto path = base::log_file_path();
  return path ? read_file(*path) : std::string();
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  // Searching again from at + 1 also counts overlapping hits. The tests use it to check that a log
  // line appears exactly once.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class RfsPatcherTest : public ::testing::Test {
 protected:
  // Each test logs into its own temporary directory, so log_text sees only this test's lines.
  void SetUp() override { base::init_log(dir_ / "logs"); }

  fs::path make_replacements(const std::map<std::string, std::string>& files) {
    // A fresh numbered folder on every call keeps several replacement sets in one test apart.
    fs::path folder = dir_ / fmt::format("replacements{}", ++folders_);
    fs::create_directories(folder);
    // Files are written only at the top level. Tests add sub-folders themselves to show those are
    // ignored.
    for (const auto& [name, data] : files) write_file(folder / name, data);
    return folder;
  }

  TempDir dir_;
  int folders_ = 0;
};

// The archive every round-trip case starts from: a name with a folder part,
// a name that differs only in case, a stored and an encrypted entry, a comment.
const std::vector<test::ZipFixtureEntry>& original_entries() {
  // Built once and shared by all tests. A.TXT is stored without deflate, and locked.dat is
  // encrypted with the gui password, which the round-trip reads pass for every entry.
  static const std::vector<test::ZipFixtureEntry> entries = {
      {.name = "a.txt", .data = "old a, to be replaced"},
      {.name = "dir/a.txt", .data = std::string(3000, 'd')},
      {.name = "A.TXT", .data = "upper case stays", .deflate = false},
      {.name = "c.bin", .data = std::string("\x00\x01\x02\xff binary", 11)},
      {.name = "locked.dat", .data = std::string(700, 'L'), .password = kGuiPassword},
  };
  return entries;
}

struct RoundTripCase {
  // The relative path given to the patcher; the instantiation below shows it decides whether new
  // entries are encrypted.
  const char* relative;
  // Whether the replaced and added entries are expected to come out encrypted.
  bool encrypted;
  // Passed as RfsPatchHooks::kernel_copy; the last instantiated case turns it off.
  bool kernel_copy = true;
};

class RfsPatcherRoundTrip : public RfsPatcherTest,
                            public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RfsPatcherRoundTrip, IndependentReadersAgreeOnThePatchedArchive) {
  const RoundTripCase& param = GetParam();
  // The archive sits in a "gui" folder, as the relative paths of the cases suggest.
  fs::path archive = dir_ / "gui" / "gui.rfs";
  fs::create_directories(archive.parent_path());
  test::make_zip(archive, original_entries(), "archive comment");
  auto before = raw_entries(archive);
  const std::string new_a = "new contents of a.txt " + std::string(2000, 'n');
  // new.txt is empty, to check that a zero-length entry can be added.
  fs::path folder = make_replacements({{"a.txt", new_a}, {"new.txt", ""}});
  // Written after make_replacements, so the folder holds a sub-folder that must not become an
  // entry.
  write_file(folder / "sub" / "ignored.txt", "sub-folders take no part");

  RfsPatchHooks hooks;
  hooks.kernel_copy = param.kernel_copy;
  // Only the relative path differs between the password cases; the archive on disk is the same.
  auto patched = patch_rfs_archive(archive, param.relative, folder, hooks);
  ASSERT_TRUE(patched) << patched.error();
  // After success the temporary file named by rfs_patching_path must be gone.
  EXPECT_FALSE(fs::exists(rfs_patching_path(archive)));

  // libzip in its strict mode: local and central headers agree.
  auto read = test::read_zip(archive, std::string(kGuiPassword), true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->comment, "archive comment");
  std::map<std::string, test::ReadEntry> by_name;
  for (const auto& entry : read->entries) by_name[entry.name] = entry;
  // Six entries: the five originals, with a.txt now holding new data, plus new.txt.
  EXPECT_EQ(read->entries.size(), 6u);
  std::set<std::string> names;
  for (const auto& [name, entry] : by_name) names.insert(name);
  // Both A.TXT and a.txt are present, so the replacement a.txt matched only the entry of the same
  // case.
  EXPECT_EQ(names, (std::set<std::string>{"A.TXT", "a.txt", "c.bin", "dir/a.txt", "locked.dat",
                                          "new.txt"}));
  EXPECT_EQ(by_name["a.txt"].data, new_a);
  EXPECT_EQ(by_name["new.txt"].data, "");
  EXPECT_EQ(by_name["a.txt"].encrypted, param.encrypted);
  EXPECT_EQ(by_name["new.txt"].encrypted, param.encrypted);
  // Method 8 is deflate; both new entries use it, even the empty one.
  EXPECT_EQ(by_name["a.txt"].method, 8);
  EXPECT_EQ(by_name["new.txt"].method, 8);
  EXPECT_EQ(by_name["dir/a.txt"].data, std::string(3000, 'd'));
  EXPECT_EQ(by_name["locked.dat"].data, std::string(700, 'L'));

  // Kept entries are carried over byte for byte.
  auto after = raw_entries(archive);
  // Compared as raw stored bytes, so a kept entry that was decompressed and recompressed, or
  // decrypted and encrypted again, would differ.
  for (const char* kept : {"dir/a.txt", "A.TXT", "c.bin", "locked.dat"}) {
    EXPECT_EQ(after[kept], before[kept]) << kept;
  }

  // The first local header is at offset 0.
  std::string bytes = read_file(archive);
  // a.txt came first in the original, yet no bytes come before the new first local header.
  EXPECT_EQ(read_u32_le(bytes, 0), kLocalHeaderSignature);

  std::string log = log_text();
  // One start line lists the replaced entry names. One end line gives 4 kept entries (five
  // originals minus a.txt) and 2 added.
  EXPECT_EQ(count_of(log, "[INFO] patcher: патчинг " + archive.string() +
                              " (заменяемые записи: a.txt, new.txt)"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "[INFO] patcher: архив обновлён " + archive.string() +
                              " (сохранено записей: 4, добавлено: 2)"),
            1)
      << log;

  // Python's zipfile decrypts and checks every entry.
  if (test::have_program("python3")) {
    fs::path script = dir_ / "check.py";
    // The script prints the name, data length, encryption flag bit and comment of each entry.
    // z.read fails on a bad password or CRC, which makes the exit status nonzero.
    write_file(script,
               "import sys, zipfile, zlib\n"
               "z = zipfile.ZipFile(sys.argv[1])\n"
               "for info in z.infolist():\n"
               "    data = z.read(info, pwd=sys.argv[2].encode())\n"
               "    print(info.filename, len(data), info.flag_bits & 1, info.comment.decode())\n");
    fs::path out = dir_ / "python.out";
    // Output goes to a file so that a nonzero exit shows it in the failure message.
    ASSERT_EQ(test::run_command("python3 " + script.string() + " " + archive.string() + " " +
                                kGuiPassword + " > " + out.string() + " 2>&1"),
              0)
        << read_file(out);
    std::string listing = read_file(out);
    // The flag bit printed for the replaced a.txt must match the case's encryption.
    EXPECT_NE(
        listing.find("a.txt " + std::to_string(new_a.size()) + " " + (param.encrypted ? "1" : "0")),
        std::string::npos)
        << listing;
    // locked.dat is carried over as stored, so it stays encrypted in every case.
    EXPECT_NE(listing.find("locked.dat 700 1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("new.txt 0"), std::string::npos) << listing;
  } else {
    // A missing checker fails the test instead of skipping the check.
    ADD_FAILURE() << "python3 missing";
  }

  // Info-ZIP tests every entry, decrypting with the password.
  if (test::have_program("unzip")) {
    fs::path out = dir_ / "unzip.out";
    // unzip -t tests every entry; a nonzero exit means some entry failed.
    EXPECT_EQ(test::run_command("unzip -P " + std::string(kGuiPassword) + " -t " +
                                archive.string() + " > " + out.string() + " 2>&1"),
              0)
        << read_file(out);
  } else {
    ADD_FAILURE() << "unzip missing";
  }
}

INSTANTIATE_TEST_SUITE_P(Passwords, RfsPatcherRoundTrip,
                         ::testing::Values(RoundTripCase{"GUI\\GUI.RFS", true},
                                           RoundTripCase{"gui\\gui.rfs", true},
                                           RoundTripCase{"other\\gui.rfs", false},
                                           RoundTripCase{"gui\\gui.rfs", true, false}));

TEST_F(RfsPatcherTest, EmptyReplacementFolderTouchesNothing) {
  fs::path archive = dir_ / "x.rfs";
  test::make_zip(archive, original_entries());
  std::string before = read_file(archive);
  fs::path folder = make_replacements({});
  // Only a sub-folder file is present, which counts as no replacement at all.
  write_file(folder / "sub" / "deep.txt", "ignored");
  std::string log_before = log_text();

  // Success here means doing nothing: the bytes, the absent temporary file and the unchanged log
  // all show the archive was not rewritten.
  ASSERT_TRUE(patch_rfs_archive(archive, "x.rfs", folder));
  EXPECT_EQ(read_file(archive), before);
  EXPECT_FALSE(fs::exists(rfs_patching_path(archive)));
  // Not even the start line is logged.
  EXPECT_EQ(log_text(), log_before);
}

TEST_F(RfsPatcherTest, MissingReplacementFolderFailsWithTheListingText) {
  fs::path archive = dir_ / "x.rfs";
  test::make_zip(archive, original_entries());
  // The text starts with the missing folder's path; the system error after it is not pinned.
  auto result = patch_rfs_archive(archive, "x.rfs", dir_ / "nope");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Чтение " + (dir_ / "nope").string() + ": "))
      << result.error();
}

TEST_F(RfsPatcherTest, TemporaryNameReplacesTheExtension) {
  // The last extension gives way to ".rfs.patching", which is appended when the name has none.
  // With a.b.rfs only ".rfs" is replaced.
  EXPECT_EQ(rfs_patching_path("/g/gui/gui.rfs"), fs::path("/g/gui/gui.rfs.patching"));
  EXPECT_EQ(rfs_patching_path("/g/archive"), fs::path("/g/archive.rfs.patching"));
  EXPECT_EQ(rfs_patching_path("/g/a.b.rfs"), fs::path("/g/a.b.rfs.patching"));
}

TEST_F(RfsPatcherTest, ReplacedBytesBeforeTheFirstKeptEntryGoAndBetweenEntriesStay) {
  // Both copy ways must give the same layout.
  for (bool kernel_copy : {true, false}) {
    SCOPED_TRACE(kernel_copy);
    fs::path archive = dir_ / "x.rfs";
    // Each entry's data lies between its own header and the next entry's header, so the markers
    // show which byte ranges survive.
    write_file(archive, test::build_raw_zip({
                            {.name = "first", .data = "FIRST-OLD-MARKER"},
                            {.name = "keep1", .data = "k1"},
                            {.name = "middle", .data = "MIDDLE-OLD-MARKER"},
                            {.name = "keep2", .data = "k2"},
                            {.name = "last", .data = "LAST-OLD-MARKER"},
                        }));
    fs::path folder = make_replacements({{"first", "F"}, {"middle", "M"}, {"last", "L"}});
    RfsPatchHooks hooks;
    hooks.kernel_copy = kernel_copy;
    ASSERT_TRUE(patch_rfs_archive(archive, "x.rfs", folder, hooks));
    std::string bytes = read_file(archive);
    // A replaced entry before the first kept one is dropped, so the file starts at keep1's local
    // header.
    EXPECT_EQ(bytes.find("FIRST-OLD-MARKER"), std::string::npos);
    // The bytes of a replaced entry lying between two kept ones are carried along unused.
    EXPECT_NE(bytes.find("MIDDLE-OLD-MARKER"), std::string::npos);
    // The last kept entry's segment runs up to the old directory.
    EXPECT_NE(bytes.find("LAST-OLD-MARKER"), std::string::npos);
    EXPECT_EQ(read_u32_le(bytes, 0), kLocalHeaderSignature);
    // A local header is 30 bytes before its name, so "keep1" at offset 30 names the first entry.
    EXPECT_EQ(bytes.substr(30, 5), "keep1");
    auto read = test::read_zip(archive);
    ASSERT_TRUE(read);
    // Five entries, with the two kept ones ahead of the three added.
    ASSERT_EQ(read->entries.size(), 5u);
    EXPECT_EQ(read->entries[0].name, "keep1");
    EXPECT_EQ(read->entries[1].name, "keep2");
    EXPECT_EQ(read->entries[1].data, "k2");
  }
}

TEST_F(RfsPatcherTest, EveryEntryReplacedOrNonePresentStartsTheNewEntriesAtZero) {
  // Runs once with the only entry replaced and once with an archive of no entries; either way
  // nothing is kept.
  for (const std::string& original :
       {test::build_raw_zip({{.name = "only", .data = "OLD-ONLY-MARKER"}}, "kept comment"),
        test::build_raw_zip({}, "kept comment")}) {
    fs::path archive = dir_ / "x.rfs";
    write_file(archive, original);
    fs::path folder = make_replacements({{"only", "fresh"}});
    ASSERT_TRUE(patch_rfs_archive(archive, "x.rfs", folder));
    std::string bytes = read_file(archive);
    EXPECT_EQ(bytes.find("OLD-ONLY-MARKER"), std::string::npos);
    // The local header signature is at offset zero, so the new entry starts the file.
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(bytes.substr(30, 4), "only");
    auto read = test::read_zip(archive);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->entries.size(), 1u);
    EXPECT_EQ(read->entries[0].data, "fresh");
    // The archive comment is kept even when no entry is.
    EXPECT_EQ(read->comment, "kept comment");
  }
}

TEST_F(RfsPatcherTest, CommentRunningPastTheEndIsDropped) {
  fs::path archive = dir_ / "x.rfs";
  std::string bytes = test::build_raw_zip({{.name = "keep", .data = "k"}});
  // The comment length is the last two bytes of the 22-byte end record; 10 claims bytes beyond the
  // end of the file.
  bytes[bytes.size() - 2] = 10;  // declares 10 comment bytes that are not there
  write_file(archive, bytes);
  ASSERT_TRUE(patch_rfs_archive(archive, "x.rfs", make_replacements({{"n", "new"}})));
  std::string out = read_file(archive);
  // The output ends with an end record whose comment length is zero, so the overlong comment was
  // dropped.
  EXPECT_EQ(read_u32_le(out, out.size() - 22), kEndRecordSignature);
  EXPECT_EQ(read_u16_le(out, out.size() - 2), 0);
  auto read = test::read_zip(archive);
  ASSERT_TRUE(read);
  // keep plus the added n.
  EXPECT_EQ(read->entries.size(), 2u);
}

TEST_F(RfsPatcherTest, TwoEntriesSharingALocalHeaderShareTheNewOffset) {
  // Two central entries point at the one local header of "same".
  std::string bytes = test::build_raw_zip({{.name = "same", .data = "shared"}});
  // The directory offset is the 4-byte field at 16 in the end record, which is 6 bytes from the
  // end of a file with no comment.
  std::size_t directory_at = read_u32_le(bytes, bytes.size() - 6);
  // A central header is 46 fixed bytes plus its name, here the 4 bytes of "same", with no extra
  // field or comment.
  std::string header = bytes.substr(directory_at, 46 + 4);
  std::string doubled = bytes.substr(0, directory_at) + header + header;
  // A new end record: disk numbers 0, entry counts 2 on this disk and in total, the size of both
  // headers, the old directory offset and an empty comment.
  push_u32_le(doubled, kEndRecordSignature);
  push_u32_le(doubled, 0);
  push_u16_le(doubled, 2);
  push_u16_le(doubled, 2);
  push_u32_le(doubled, static_cast<std::uint32_t>(header.size() * 2));
  push_u32_le(doubled, static_cast<std::uint32_t>(directory_at));
  push_u16_le(doubled, 0);
  fs::path archive = dir_ / "x.rfs";
  write_file(archive, doubled);

  ASSERT_TRUE(patch_rfs_archive(archive, "x.rfs", make_replacements({{"n", "new"}})));
  std::string out = read_file(archive);
  std::size_t new_directory = read_u32_le(out, out.size() - 6);
  // Field 42 of a central header is the local header offset. Each header is 50 bytes here, so the
  // second copy's field is at +50+42; both point at 0, the one moved header.
  EXPECT_EQ(read_u32_le(out, new_directory + 42), 0u);
  EXPECT_EQ(read_u32_le(out, new_directory + 50 + 42), 0u);
  // The total entry count, 12 bytes from the end, is 3: both central entries plus n.
  EXPECT_EQ(read_u16_le(out, out.size() - 12), 3);
}

// Each case builds its bytes and builds the expected error from the archive path.
struct CorruptCase {
  const char* label;
  std::function<std::string()> bytes;
  std::function<std::string(const std::string& archive)> expected;
};

std::string one_entry() {
  return test::build_raw_zip({{.name = "keep", .data = "kept data"}});
}
// Valid only for an archive without a comment, as build_raw_zip makes here.
std::size_t end_record_at(const std::string& bytes) {
  return bytes.size() - 22;
}

TEST_F(RfsPatcherTest, CorruptArchivesFailWithTheirTextsAndStayUntouched) {
  const CorruptCase cases[] = {
      {"shorter than 4 bytes", [] { return std::string("PK\x05"); },
       [](const std::string& a) { return a + ": EOCD не найден — не zip-архив или повреждён"; }},
      {"no end record", [] { return std::string(500, 'z'); },
       [](const std::string& a) { return a + ": EOCD не найден — не zip-архив или повреждён"; }},
      {"signature without room for a record",
       [] { return std::string(100, 'z') + std::string("PK\x05\x06", 4) + std::string(10, '\0'); },
       [](const std::string& a) { return a + ": EOCD не найден — не zip-архив или повреждён"; }},
      {"disk number",
       [] {
         std::string b = one_entry();
         // Offset 4 of the end record is this disk's number; a nonzero value is read as a
         // multi-volume archive.
         b[end_record_at(b) + 4] = 1;
         return b;
       },
       [](const std::string& a) { return a + ": Многотомный архив не поддерживается"; }},
      {"directory disk",
       [] {
         std::string b = one_entry();
         // Offset 6 is the disk where the directory starts; nonzero gives the same text.
         b[end_record_at(b) + 6] = 1;
         return b;
       },
       [](const std::string& a) { return a + ": Многотомный архив не поддерживается"; }},
      {"directory beyond the file",
       [] {
         std::string b = one_entry();
         // Offset 16 holds the directory offset; setting its low byte to 100 puts the directory,
         // with its size, past the end of this small file.
         b[end_record_at(b) + 16] = 100;
         return b;
       },
       [](const std::string& a) { return a + ": Центральная директория за пределами файла"; }},
      {"bad second header",
       [] {
         std::string b =
             test::build_raw_zip({{.name = "keep", .data = "1"}, {.name = "two", .data = "2"}});
         std::size_t directory = read_u32_le(b, end_record_at(b) + 16);
         // The first central header is 50 bytes (46 plus "keep"), so directory + 50 is the second
         // header's signature. The reported position is counted from the directory's start.
         b[directory + 50] = 'X';
         return b;
       },
       [](const std::string& a) {
         return a + ": Повреждённая центральная директория (позиция 50)";
       }},
      {"more entries counted than present",
       [] {
         std::string b = one_entry();
         // Offset 10 is the total entry count. Claiming 2 makes the reader look for a second
         // header at position 50, where the end record begins.
         b[end_record_at(b) + 10] = 2;
         return b;
       },
       [](const std::string& a) {
         return a + ": Повреждённая центральная директория (позиция 50)";
       }},
      {"name running past the directory",
       [] {
         std::string b = one_entry();
         std::size_t directory = read_u32_le(b, end_record_at(b) + 16);
         // Offset 28 is the name length. A length of 40 runs the name past the directory, and the
         // error gives the header's position 0.
         b[directory + 28] = 40;
         return b;
       },
       [](const std::string& a) {
         return a + ": Повреждённая центральная директория (позиция 0)";
       }},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path archive = dir_ / "bad.rfs";
    std::string bytes = c.bytes();
    write_file(archive, bytes);
    // A replacement is given so that the patcher goes on to read the archive instead of stopping
    // early as with an empty folder.
    auto result = patch_rfs_archive(archive, "bad.rfs", make_replacements({{"keep", "new"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected(archive.string()));
    // The archive keeps its bytes, and no temporary file is left.
    EXPECT_EQ(read_file(archive), bytes);
    EXPECT_FALSE(fs::exists(rfs_patching_path(archive)));
  }
}

TEST_F(RfsPatcherTest, KeptEntryBeyondTheDirectoryIsADamagedSegment) {
  std::string bytes = test::build_raw_zip({{.name = "keep", .data = "kept data"}});
  std::size_t directory = read_u32_le(bytes, bytes.size() - 6);
  std::string changed = bytes;
  // Field 42 is the local header offset; setting it to directory + 5 starts the kept entry beyond
  // the directory, and the error names that start and the directory offset as its segment.
  changed[directory + 42] =
      static_cast<char>(directory + 5);  // local header offset past the directory
  fs::path archive = dir_ / "bad.rfs";
  write_file(archive, changed);
  // The replacement has another name, so keep is a kept entry whose segment must be copied.
  auto result = patch_rfs_archive(archive, "bad.rfs", make_replacements({{"other", "x"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("{}: повреждённая структура архива (сегмент {}..{})",
                                        archive.string(), directory + 5, directory));
  EXPECT_EQ(read_file(archive), changed);
}

TEST_F(RfsPatcherTest, MissingArchiveIsAnOpeningFailureWithoutPrefix) {
  // Unlike the parse errors, this text is "Открытие" with the path and the system text for ENOENT,
  // not the archive path and a colon first.
  fs::path archive = dir_ / "missing.rfs";
  auto result = patch_rfs_archive(archive, "missing.rfs", make_replacements({{"a", "b"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Открытие " + archive.string() + ": " + base::system_error_text(ENOENT));
}

TEST_F(RfsPatcherTest, RenameIsRetriedFiveTimesHalfASecondApart) {
  fs::path archive = dir_ / "x.rfs";
  test::make_zip(archive, original_entries());
  fs::path folder = make_replacements({{"a.txt", "new"}});

  base::ManualClock clock;
  int calls = 0;
  RfsPatchHooks hooks;
  hooks.clock = &clock;
  // Fails with EBUSY on the first four calls, then does the real rename; the manual clock records
  // each wait.
  hooks.rename = [&](const fs::path& from, const fs::path& to) {
    if (++calls < 5) return EBUSY;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ASSERT_TRUE(patch_rfs_archive(archive, "x.rfs", folder, hooks));
  EXPECT_EQ(calls, 5);
  // Four waits of 500 ms between five attempts make 2000 ms, with no wait after the last.
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(2000));
  // The password is needed to read the carried-over locked.dat.
  auto read = test::read_zip(archive, std::string(kGuiPassword));
  ASSERT_TRUE(read);
  EXPECT_FALSE(fs::exists(rfs_patching_path(archive)));
}

// The archive is only ever replaced by a rename over it, so a failed replace
// leaves it whole, and the temporary file goes.
TEST_F(RfsPatcherTest, RenameFailingEveryTimeLeavesTheOldArchiveAndNoTemporary) {
  fs::path archive = dir_ / "x.rfs";
  test::make_zip(archive, original_entries());
  std::string before = read_file(archive);
  fs::path folder = make_replacements({{"a.txt", "new"}});

  base::ManualClock clock;
  int calls = 0;
  RfsPatchHooks hooks;
  hooks.clock = &clock;
  // No call renames anything: EBUSY four times, then EACCES on the fifth, whose system text ends
  // the error.
  hooks.rename = [&](const fs::path&, const fs::path&) {
    ++calls;
    return calls < 5 ? EBUSY : EACCES;
  };
  auto result = patch_rfs_archive(archive, "x.rfs", folder, hooks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Перемещение " + rfs_patching_path(archive).string() + " → " +
                                archive.string() + ": " + base::system_error_text(EACCES));
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(2000));
  // A failed rename leaves the old archive exactly as it was.
  EXPECT_EQ(read_file(archive), before);
  EXPECT_FALSE(fs::exists(rfs_patching_path(archive)));
}

TEST_F(RfsPatcherTest, MoreThan65535EntriesAreRefusedBeforeWriting) {
  // 65535 is the most the 16-bit entry counts hold, so adding one more entry would need 65536.
  std::vector<test::RawZipEntry> entries(65535);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = fmt::format("{:05}", i);
  fs::path archive = dir_ / "many.rfs";
  write_file(archive, test::build_raw_zip(entries));
  // "extra" is not in the archive, so it would add an entry.
  auto result = patch_rfs_archive(archive, "many.rfs", make_replacements({{"extra", "x"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error(),
      archive.string() + ": записей было бы 65536, больше 65535 — такое число не поддерживается");
  EXPECT_FALSE(fs::exists(rfs_patching_path(archive)));

  // Replacing one keeps the count and goes through.
  ASSERT_TRUE(patch_rfs_archive(archive, "many.rfs", make_replacements({{"00007", "x"}})));
}

// A sparse archive whose directory sits just below 4 GiB: the kept bytes, the
// directory and one more entry's headers would pass 32 bits. Nothing of the
// hole is read.
TEST_F(RfsPatcherTest, ArchiveThatWouldPassFourGibIsRefusedBeforeWriting) {
  // The file keeps only the first entry's local bytes at offset 0, and its directory, copied from
  // this small archive, goes just under 4 GiB; the space between is never written.
  std::string head = test::build_raw_zip({{.name = "keep", .data = "kept"}});
  std::size_t old_directory = read_u32_le(head, head.size() - 6);
  std::string directory = head.substr(old_directory, head.size() - 22 - old_directory);
  // 0xFFFFFFC0 is 64 bytes below 2^32.
  const std::uint32_t directory_at = 0xFFFFFFC0u;
  std::string tail = directory;
  push_u32_le(tail, kEndRecordSignature);
  push_u32_le(tail, 0);
  push_u16_le(tail, 1);
  push_u16_le(tail, 1);
  push_u32_le(tail, static_cast<std::uint32_t>(directory.size()));
  push_u32_le(tail, directory_at);
  push_u16_le(tail, 0);
  fs::path archive = dir_ / "huge.rfs";
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Only the bytes before the old directory, the kept entry's local header and data, go at offset
  // 0.
  ASSERT_EQ(::pwrite(fd, head.data(), old_directory, 0), static_cast<ssize_t>(old_directory));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), directory_at),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);

  auto result =
      patch_rfs_archive(archive, "huge.rfs", make_replacements({{"new", std::string(300, 'n')}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            archive.string() + ": архив превысил бы 4 ГиБ — такой размер не поддерживается");
  // Refused before writing, so no temporary file exists.
  EXPECT_FALSE(fs::exists(rfs_patching_path(archive)));
}

TEST_F(RfsPatcherTest, ReplacementFileOfFourGibIsRefusedUnread) {
  fs::path archive = dir_ / "x.rfs";
  test::make_zip(archive, original_entries());
  fs::path folder = make_replacements({});
  int fd = ::open((folder / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a file of exactly 2^32 bytes without writing data, so it can be refused on its
  // size alone.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(0x100000000ull)), 0);
  // Its times in the past: a read would move its access time (relatime).
  const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::futimens(fd, past), 0);
  ::close(fd);
  auto result = patch_rfs_archive(archive, "x.rfs", folder);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            archive.string() + ": архив превысил бы 4 ГиБ — такой размер не поддерживается");
  struct stat after {};
  ASSERT_EQ(::stat((folder / "big").c_str(), &after), 0);
  // An access time still in the past shows the replacement was never read.
  EXPECT_EQ(after.st_atim.tv_sec, past[0].tv_sec) << "the replacement was read";
}

TEST_F(RfsPatcherTest, NonAsciiReplacementNamePassesTheVerification) {
  fs::path archive = dir_ / "x.rfs";
  test::make_zip(archive, original_entries());
  ASSERT_TRUE(patch_rfs_archive(archive, "x.rfs", make_replacements({{"карта.txt", "map"}})));
  // Stored as its UTF-8 bytes with the UTF-8 flag clear.
  std::string bytes = read_file(archive);
  std::size_t directory = read_u32_le(bytes, bytes.size() - 6);
  bool found = false;
  // Walks the central headers from the directory to the end record; each is 46 bytes plus its
  // name, extra field (length at 30) and comment (length at 32).
  for (std::size_t at = directory; at + 46 <= bytes.size() - 22;) {
    std::size_t name_length = read_u16_le(bytes, at + 28);
    if (bytes.substr(at + 46, name_length) == "карта.txt") {
      found = true;
      // The general purpose flags sit at offset 8 of a central header; 0x0800 is bit 11.
      EXPECT_EQ(read_u16_le(bytes, at + 8) & 0x0800, 0);
    }
    at += 46 + name_length + read_u16_le(bytes, at + 30) + read_u16_le(bytes, at + 32);
  }
  EXPECT_TRUE(found);
}

// An archive patched from its original is told apart from one whose bytes
// differ anywhere that matters: a kept entry, a replacement, the entry set.
TEST_F(RfsPatcherTest, APatchedArchiveIsToldFromAnyOtherAgainstItsOriginal) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& archive, const fs::path& original, fs::path& folder)> change;
    bool patched;
  };
  // XOR with 0x20 flips the letter case of a marker's first byte, so the file keeps its size but
  // its content differs.
  const auto flip_byte_of = [](const fs::path& file, const std::string& marker) {
    std::string bytes = read_file(file);
    const auto at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x20;
    write_file(file, bytes);
  };
  const std::vector<Case> cases = {
      {"as patched", [](const fs::path&, const fs::path&, fs::path&) {}, true},
      {"a kept entry's byte changed",
       [&](const fs::path& archive, const fs::path&, fs::path&) {
         flip_byte_of(archive, "upper case stays");
       },
       false},
      {"the replacement changed since",
       [](const fs::path&, const fs::path&, fs::path& folder) {
         write_file(folder / "a.txt", "another a");
       },
       false},
      {"a replacement more",
       [](const fs::path&, const fs::path&, fs::path& folder) {
         write_file(folder / "more.txt", "more");
       },
       false},
      {"another original",
       [](const fs::path&, const fs::path& original, fs::path&) {
         // Replaces the backup with a one-entry archive, so the patched archive no longer comes
         // from it.
         test::make_zip(original, {{.name = "a.txt", .data = "old a, to be replaced"}});
       },
       false},
      {"the original itself",
       [](const fs::path& archive, const fs::path& original, fs::path&) {
         // An unpatched copy of the original must not count as patched.
         fs::copy_file(original, archive, fs::copy_options::overwrite_existing);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, named after the case, so changes do not carry into the
    // next case.
    const fs::path archive = dir_ / c.name / "gui" / "gui.rfs";
    const fs::path original = dir_ / c.name / "backups" / "gui" / "gui.rfs";
    fs::create_directories(archive.parent_path());
    fs::create_directories(original.parent_path());
    test::make_zip(original, original_entries());
    fs::copy_file(original, archive);
    fs::path folder = make_replacements({{"a.txt", "new a"}, {"new.txt", "new entry"}});
    // gui\\gui.rfs is the same relative path later passed to the check.
    auto patched = patch_rfs_archive(archive, "gui\\gui.rfs", folder);
    ASSERT_TRUE(patched) << patched.error();
    c.change(archive, original, folder);
    // The check is given the archive, its original, the relative path and the folder; only the
    // case left as patched must pass.
    EXPECT_EQ(rfs_archive_is_patched(archive, original, "gui\\gui.rfs", folder), c.patched);
  }
}

}  // namespace
}  // namespace tolm::files
