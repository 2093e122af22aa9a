#include "files/folder_listing.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;

// Every folder looked in, as the file check does it.
void look_everywhere(TreeLook& tree) {
  for (std::size_t folder = 0; folder < tree.folders(); ++folder) tree.look_in(folder);
}

// What one look at a tree finds of each file: its length or none, and its
// side file, whatever the folders' listing order and the paths' order.
TEST(TreeLookTest, FindsEachFileItsLengthAndItsSideFileFromItsFolder) {
  test::TempDir root;
  test::write_file(root / "top.bin", "12345");
  test::write_file(root / "a/b/c.bin", "abc");
  test::write_file(root / "a/b/C.bin", "upper");
  test::write_file(root / "a/b/c.bin.download.state", "{}");
  test::write_file(root / "a/b/other.bin", "not asked for");
  test::write_file(root / "a/x.bin", "x");
  fs::create_directories(root / "a/x.bin.download.state");  // a folder: there, not a file
  fs::create_directories(root / "a/folder.bin");
  test::write_file(root / "a/empty.bin", "");
  test::write_file(root / "elsewhere.bin", "0123456789");
  fs::create_symlink(root / "elsewhere.bin", root / "a/link.bin");
  fs::create_symlink(root / "gone.bin", root / "a/dangling.bin");
  fs::create_symlink(root / "elsewhere.bin", root / "a/link.bin.download.state");

  struct Expected {
    std::string path;
    bool regular;
    std::uint64_t length;
    SideFile side;
  };
  const std::vector<Expected> expected = {
      {"a/b/c.bin", true, 3, SideFile::regular},
      {"top.bin", true, 5, SideFile::absent},
      {"a/x.bin", true, 1, SideFile::present},
      {"a/b/C.bin", true, 5, SideFile::absent},
      {"a/folder.bin", false, 0, SideFile::absent},
      {"a/empty.bin", true, 0, SideFile::absent},
      {"a/link.bin", true, 10, SideFile::regular},
      {"a/dangling.bin", false, 0, SideFile::absent},
      {"a/missing.bin", false, 0, SideFile::absent},
      {"nowhere/missing.bin", false, 0, SideFile::absent},
      {"a/b", false, 0, SideFile::absent},  // a folder asked for as a file
      {"../a/x.bin", false, 0, SideFile::absent},
      {"a//x.bin", false, 0, SideFile::absent},
  };
  std::vector<std::string_view> paths;
  for (const Expected& file : expected) paths.push_back(file.path);
  TreeLook tree(root.path(), paths, {".download.state"});
  look_everywhere(tree);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tree.look(i).regular, expected[i].regular) << expected[i].path;
    EXPECT_EQ(tree.look(i).length, expected[i].length) << expected[i].path;
    EXPECT_TRUE(tree.look(i).length_known) << expected[i].path;
    EXPECT_EQ(tree.side_file(i), expected[i].side) << expected[i].path;
  }

  // Without lengths, a file its folder lists as a regular one is not looked
  // at; a link still is. The rest is found alike.
  TreeLook unsized(root.path(), paths, {".download.state"}, false);
  look_everywhere(unsized);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const FileLook& look = unsized.look(i);
    EXPECT_EQ(look.regular, expected[i].regular) << expected[i].path;
    EXPECT_EQ(look.length_known, !look.regular || expected[i].path == "a/link.bin")
        << expected[i].path;
    if (look.length_known) EXPECT_EQ(look.length, expected[i].length) << expected[i].path;
    EXPECT_EQ(unsized.side_file(i), expected[i].side) << expected[i].path;
  }
}

// Each file belongs to exactly one folder; a tree that cannot be opened finds
// nothing.
TEST(TreeLookTest, GroupsTheFilesByFolderAndFindsNothingWithoutItsRoot) {
  test::TempDir root;
  const std::vector<std::string> names = {"b/2.bin", "a/1.bin", "b/1.bin",
                                          "a/2.bin", "3.bin",   "B/1.bin"};
  for (const std::string& name : names) test::write_file(root / name, name);
  const std::vector<std::string_view> paths(names.begin(), names.end());
  TreeLook tree(root.path(), paths);
  EXPECT_EQ(tree.folders(), 4u);  // b, a, "", B
  std::vector<int> seen(names.size(), 0);
  for (std::size_t folder = 0; folder < tree.folders(); ++folder) {
    for (const std::uint32_t file : tree.files_in(folder)) ++seen[file];
  }
  EXPECT_EQ(seen, std::vector<int>(names.size(), 1));
  look_everywhere(tree);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(tree.look(i).regular) << names[i];
    EXPECT_EQ(tree.look(i).length, names[i].size()) << names[i];
  }

  TreeLook absent(root / "not-there", paths);
  look_everywhere(absent);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_FALSE(absent.look(i).regular);
}

// A folder that cannot be opened (here no descriptor is left) is no folder
// that is not there: its files and their side files are looked at one by
// one, by name.
TEST(TreeLookTest, AFolderThatCannotBeOpenedHasItsFilesLookedAtByName) {
  test::TempDir root;
  test::write_file(root / "a/1.bin", "one");
  test::write_file(root / "a/1.bin.download.state", "{}");
  test::write_file(root / "b/2.bin", "two!");
  const std::vector<std::string_view> paths = {"a/1.bin", "b/2.bin", "b/missing.bin"};
  TreeLook tree(root.path(), paths, {".download.state"});
  // No descriptor beyond those open now.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  struct rlimit lowered = limit;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  look_everywhere(tree);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_TRUE(tree.look(0).regular);
  EXPECT_EQ(tree.look(0).length, 3u);
  EXPECT_EQ(tree.side_file(0), SideFile::regular);
  EXPECT_TRUE(tree.look(1).regular);
  EXPECT_EQ(tree.look(1).length, 4u);
  EXPECT_EQ(tree.side_file(1), SideFile::absent);
  EXPECT_FALSE(tree.look(2).regular);
  EXPECT_EQ(tree.look(2).error, 0);
}

// A folder with more entries than one read of the listing returns.
TEST(TreeLookTest, ReadsALargeFolderToItsEnd) {
  test::TempDir root;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    names.push_back("many/a-rather-long-file-name-to-fill-the-listing-" + std::to_string(i));
    test::write_file(root / names.back(), std::to_string(i));
  }
  const std::vector<std::string_view> paths(names.begin(), names.end());
  TreeLook tree(root.path(), paths);
  look_everywhere(tree);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(tree.look(i).regular) << names[i];
    EXPECT_EQ(tree.look(i).length, std::to_string(i).size());
  }
}

}  // namespace
}  // namespace tolm::files
