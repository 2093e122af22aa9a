/*
 * Tests the side record that stores a download's total size and per-segment done counts next to
 * its target. It checks the record's name, made by appending ".state" to the whole file name, and
 * its compact JSON text. Parsing accepts one object with one total and one done array of
 * non-negative integers within 64 bits, extra keys allowed, and refuses anything else. The file
 * operations save through a temporary file, load, remove, and treat unreadable or missing records
 * as none.
 */
#include "files/download_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(PartialStatePath, AppendsToTheWholeFileName) {
  // The suffix is appended rather than replacing the extension: a.rfs.download becomes
  // a.rfs.download.state, and a name without an extension still gets one.
  EXPECT_EQ(partial_state_path("/g/Data/a.rfs.download"), fs::path("/g/Data/a.rfs.download.state"));
  EXPECT_EQ(partial_state_path("/w/configs.zip"), fs::path("/w/configs.zip.state"));
  EXPECT_EQ(partial_state_path("/w/noext"), fs::path("/w/noext.state"));
}

TEST(PartialStateText, WritesCompactJsonTotalFirst) {
  // No spaces, total before done, and the counts in segment order, including an empty array.
  EXPECT_EQ(write_partial_state({8388608, {4194304, 17}}),
            R"({"total":8388608,"done":[4194304,17]})");
  EXPECT_EQ(write_partial_state({5, {}}), R"({"total":5,"done":[]})");
  // The largest 64-bit value, 18446744073709551615, is written in full as an integer.
  EXPECT_EQ(write_partial_state({18446744073709551615u, {0}}),
            R"({"total":18446744073709551615,"done":[0]})");
}

TEST(PartialStateText, ReadsBothOrdersExtraKeysAndBlanks) {
  const PartialState expected{100, {1, 2, 3}};
  // Key order, unknown keys with nested values, and whitespace between tokens do not change the
  // result.
  for (const std::string text : {
           R"({"total":100,"done":[1,2,3]})",
           R"({"done":[1,2,3],"total":100})",
           R"({"total":100,"extra":{"x":[1]},"done":[1,2,3]})",
           " { \"total\" : 100 ,\n \"done\" : [ 1 , 2 , 3 ] } \n",
       }) {
    auto state = read_partial_state(text);
    ASSERT_TRUE(state.has_value()) << text;
    EXPECT_EQ(*state, expected) << text;
  }
  // The largest 64-bit value is read back exactly.
  auto big = read_partial_state(R"({"total":18446744073709551615,"done":[]})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->total, 18446744073709551615u);
}

TEST(PartialStateText, RefusesEverythingElse) {
  // Refused: empty or cut text, a non-object, a missing or repeated key, negative, fractional or
  // exponent numbers, a total one past the 64-bit range, wrong value types, nested arrays and
  // trailing text.
  for (const std::string text : {
           "",
           R"({"total":100,"done":[1,)",
           "[]",
           "null",
           R"({"total":100})",
           R"({"done":[1]})",
           R"({"total":100,"done":[1],"done":[2]})",
           R"({"total":100,"total":100,"done":[1]})",
           R"({"total":-1,"done":[1]})",
           R"({"total":100,"done":[-1]})",
           R"({"total":1.5,"done":[1]})",
           R"({"total":100,"done":[1.0]})",
           R"({"total":1e3,"done":[1]})",
           R"({"total":18446744073709551616,"done":[1]})",
           R"({"total":100,"done":"x"})",
           R"({"total":"100","done":[1]})",
           R"({"total":100,"done":[[1]]})",
           R"({"total":100,"done":[1]} trailing)",
       }) {
    EXPECT_FALSE(read_partial_state(text).has_value()) << text;
  }
}

TEST(PartialStateFile, SavesLoadsAndRemoves) {
  TempDir dir;
  const fs::path target = dir / "f.bin.download";
  EXPECT_FALSE(load_partial_state(target).has_value());

  save_partial_state(target, {12, {1, 2, 3, 4, 5, 6, 7, 8}});
  save_partial_state(target, {9, {4}});  // a shorter record leaves nothing of the longer one
  // The file holds exactly the compact text of the last save.
  EXPECT_EQ(read_file(dir / "f.bin.download.state"), R"({"total":9,"done":[4]})");
  auto loaded = load_partial_state(target);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (PartialState{9, {4}}));
  // The record is replaced through a temporary file that does not stay.
  std::vector<fs::path> names;
  // After two saves, only the record remains in the folder.
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path());
  EXPECT_EQ(names, std::vector<fs::path>{dir / "f.bin.download.state"});

  // Removing deletes the record file itself.
  remove_partial_state(target);
  EXPECT_FALSE(fs::exists(dir / "f.bin.download.state"));
  remove_partial_state(target);  // nothing to remove: still silent
}

TEST(PartialStateFile, UnreadableFilesCountAsNoRecord) {
  TempDir dir;
  const fs::path target = dir / "t";
  // An empty file, a cut one and a folder in the record's place all load as no record rather than
  // as an error.
  write_file(dir / "t.state", "");
  EXPECT_FALSE(load_partial_state(target).has_value());
  write_file(dir / "t.state", R"({"total":9,"do)");
  EXPECT_FALSE(load_partial_state(target).has_value());
  fs::create_directory(dir / "u.state");  // a folder where the file should be
  EXPECT_FALSE(load_partial_state(dir / "u").has_value());
}

TEST(PartialStateFile, SavingIntoAMissingFolderDoesNothing) {
  TempDir dir;
  // Saving does not create missing folders, and the call returns without failing the test.
  save_partial_state(dir / "missing" / "f", {1, {0}});
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace tolm::files
