/*
 * Tests the cache of verified files kept as a `.gver` text file: write_gver saves a map as
 * key=value lines, read_gver parses such a file back, and gver_holds tells whether a file on disk
 * is byte for byte what a save of a given map writes. Every test works on real files in a
 * temporary folder, and cases reuse one path, each write replacing the previous contents.
 */
#include "files/verified_cache.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

using ::testing::UnorderedElementsAre;

TEST(VerifiedCache, WritesSortedLinesEachEndingWithLf) {
  test::TempDir folder;
  const auto path = folder / ".gver";
  struct Case {
    VerifiedFilesCache cache;
    std::string bytes;
  };
  // Expected bytes follow three rules: lines are sorted as whole strings by byte value, entries
  // with an empty value are dropped, and a lone LF is written when nothing is left. In the third
  // case '.' (0x2E) < '0' (0x30) < '=' (0x3D) < 'b' gives the order a.b=2, a0=4, a=1, a=b=3, ab=5.
  const std::vector<Case> cases = {
      {{{"b", "x"}, {"a", "y"}}, "a=y\nb=x\n"},
      // Whole lines sort: '.' comes before '='.
      {{{"a", "1"}, {"a.b", "2"}}, "a.b=2\na=1\n"},
      {{{"ab", "5"}, {"a=b", "3"}, {"a", "1"}, {"a0", "4"}, {"a.b", "2"}},
       "a.b=2\na0=4\na=1\na=b=3\nab=5\n"},
      {{{"gone", ""}}, "\n"},
      {{}, "\n"},
      {{{"k", "size:0"}, {"empty", ""}}, "k=size:0\n"},
  };
  for (const auto& c : cases) {
    // write_gver returns an error code, so false means the save succeeded.
    ASSERT_FALSE(write_gver(path, c.cache));
    EXPECT_EQ(test::read_file(path), c.bytes);
  }
  // The lines come without LF and in no promised order, hence the unordered match; the empty value
  // of "c" is dropped here too.
  EXPECT_THAT(format_verified_lines({{"b", "x"}, {"a", "y"}, {"c", ""}}),
              UnorderedElementsAre("a=y", "b=x"));
}

TEST(VerifiedCache, ReadsWhatItWritesAndMore) {
  test::TempDir folder;
  const auto path = folder / ".gver";
  struct Case {
    std::string bytes;
    VerifiedFilesCache expected;
  };
  // Each line splits at its first '=', so values may hold '=' but keys cannot. Empty lines and
  // lines without '=' are skipped, spaces are kept, a later duplicate key wins, and invalid UTF-8
  // anywhere yields an empty map.
  const std::vector<Case> cases = {
      {"a=b=c\n", {{"a", "b=c"}}},
      {"=x\n", {{"", "x"}}},
      {"abc\n\n\nk=v\n", {{"k", "v"}}},
      {"k=v\r\n", {{"k", "v"}}},
      {"k=v\r", {{"k", "v\r"}}},  // a last line without LF keeps its CR
      {"k=v", {{"k", "v"}}},
      {" k = v \n", {{" k ", " v "}}},
      {"k=1\nk=2\n", {{"k", "2"}}},
      {"k=v\xFF\n", {}},  // not UTF-8
      {"", {}},
  };
  for (const auto& c : cases) {
    test::write_file(path, c.bytes);
    EXPECT_EQ(read_gver(path), c.expected) << c.bytes;
  }
  // A missing path and a directory both read as an empty map, not as an error.
  EXPECT_TRUE(read_gver(folder / "missing").empty());
  EXPECT_TRUE(read_gver(folder.path()).empty());  // a folder

  const VerifiedFilesCache cache = {{"data/a.bin", "0123456789abcdef0123456789abcdef"},
                                    {"data/b.bin", "size:12"}};
  ASSERT_FALSE(write_gver(path, cache));
  EXPECT_EQ(read_gver(path), cache);
}

// The read tells whether the file holds just what a save of what was read
// writes, as a second read and comparison would.
TEST(VerifiedCache, TheReadTellsWhetherTheFileIsAsASaveWritesIt) {
  test::TempDir folder;
  const auto path = folder / ".gver";
  const std::vector<std::string> texts = {
      "a=y\nb=x\n", "a.b=2\na=1\n", "\n",      "=x\n",      "a=b=c\n",  "b=x\na=y\n",
      "a=y\na=y\n", "k=1\nk=2\n",   "k=\n",    "k=v\r\n",   "k=v",      "abc\nk=v\n",
      "",           "\n\n",         "k=v\n\n", "k=v\xFF\n", "a=1\nb=2", "a=1\na.b=2\n",
  };
  for (const std::string& text : texts) {
    test::write_file(path, text);
    // The flag starts at the opposite of the expected answer, so the check below proves that
    // read_gver sets it rather than leaving it untouched.
    bool as_written = !gver_holds(path, read_gver(path));
    const VerifiedFilesCache lines = read_gver(path, &as_written);
    EXPECT_EQ(as_written, gver_holds(path, lines)) << text;
    EXPECT_EQ(lines, read_gver(path)) << text;
  }
}

// A file of many blocks is held to the text a save writes to the last byte.
TEST(VerifiedCache, HoldsTellsAFileOfManyBlocksFromAnyOther) {
  test::TempDir folder;
  const auto path = folder / ".gver";
  VerifiedFilesCache cache;
  // Twenty thousand lines of about sixty bytes each give well over four 64 KiB blocks, so the
  // comparison has to cross several block boundaries.
  for (int i = 0; i < 20000; ++i) {
    cache.insert_or_assign(std::string("data/") + std::to_string(100000 + i) + ".bin",
                           std::string("0123456789abcdef0123456789abcdef"));
  }
  ASSERT_FALSE(write_gver(path, cache));
  const std::string text = test::read_file(path);
  ASSERT_GT(text.size(), 4u * 64 * 1024);
  EXPECT_TRUE(gver_holds(path, cache));
  std::string changed = text;
  // One bit is flipped inside the fourth block, past the first three.
  changed[3 * 64 * 1024 + 5] ^= 1;
  for (const std::string& other :
       {changed, text.substr(0, text.size() - 1), text + "\n", text.substr(0, 64 * 1024)}) {
    test::write_file(path, other);
    EXPECT_FALSE(gver_holds(path, cache)) << other.size();
  }
  test::write_file(folder / "target", text);
  std::filesystem::remove(path);
  // The target holds exactly the expected text, so only the link itself can make the answer false.
  std::filesystem::create_symlink(folder / "target", path);
  EXPECT_FALSE(gver_holds(path, cache));  // a link is no `.gver` a save writes
}

TEST(VerifiedCache, AFailedWriteReportsTheSystemErrorAndKeepsNothingTorn) {
  test::TempDir folder;
  const auto path = folder / ".gver";
  // A non-empty directory stands where the file goes, so the save must fail and leave that
  // directory intact.
  std::filesystem::create_directories(path / "occupied");
  const std::error_code written = write_gver(path, {{"k", "v"}});
  EXPECT_EQ(written, std::error_code(EISDIR, std::generic_category()));
  EXPECT_TRUE(std::filesystem::is_directory(path / "occupied"));
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    ++entries;
  }
  // The only entry is the `.gver` directory itself.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tolm::files
