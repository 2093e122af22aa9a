/*
 * Tests the patch step: which listing keys count as numbered patches, how a leading doubled
 * tolmmod folder is reduced, and how apply_patches merges the listed archives into a work folder
 * and then writes them into the game folder. The fixture builds zip patches inside a temporary
 * game folder, records them in a ListingMap, points the cache at the temporary folder through
 * XDG_CACHE_HOME and reads back the log file. Each test then checks the files on disk, the
 * returned error text or the log lines.
 */
#include "files/patch_apply.hpp"

#include <sys/mount.h>

#include <set>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "files/file_io.hpp"
#include "support/temp_dir.hpp"
#include "zip_fixtures.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The prefix "patches/" and the suffix ".zip" must match case and all. The number is the first run
// of digits directly followed by a hyphen, anywhere below "patches/", with leading zeros dropped.
// A value past the int64 maximum gives no number, as does "5-.zip", which has nothing between the
// hyphen and the suffix.
TEST(PatchNumber, KeysAndTheirNumbers) {
  struct Case {
    const char* key;
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {
      {"patches/10-a.zip", 10},
      {"patches/0002-b.zip", 2},
      {"patches/0007-x.zip", 7},
      {"patches/fix3-a.zip", 3},
      {"patches/12_4-x.zip", 4},
      {"patches/2-3-x.zip", 2},
      {"patches/sub/5-x.zip", 5},
      {"patches/a/7-b/x.zip", 7},
      {"patches/9223372036854775807-max.zip", 9223372036854775807},
      {"patches/9223372036854775808-over.zip", std::nullopt},
      {"patches/99999999999999999999-a.zip", std::nullopt},
      {"patches/readme.txt", std::nullopt},
      {"patches/hotfix.zip", std::nullopt},
      {"patches/5-.zip", std::nullopt},
      {"Patches/1-a.zip", std::nullopt},
      {"patches/1-a.ZIP", std::nullopt},
      {"patches/.zip", std::nullopt},
      {"patches/-1-a.zip", 1},
      {"data/1-a.zip", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_patch_number(c.key), c.number) << c.key;
}

// Only a leading pair of tolmmod folders, in any case, is collapsed, repeatedly, into one
// lower-case "tolmmod"; later pairs, a single folder and forward slashes are left as they are.
TEST(TolmmodRule, ReducesTheLeadingDoubledFolder) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"tolmmod\\tolmmod", "tolmmod"},
      {"TolmMod\\TOLMMOD\\x", "tolmmod\\x"},
      {"tolmmod\\tolmmod\\tolmmod\\a", "tolmmod\\a"},
      {"TOLMMOD\\tolmmod\\sub\\tolmmod\\tolmmod", "tolmmod\\sub\\tolmmod\\tolmmod"},
      {"tolmmodx\\tolmmod", "tolmmodx\\tolmmod"},
      {"tolmmod\\tolmmodx", "tolmmod\\tolmmodx"},
      {"tolmmod", "tolmmod"},
      {"TolmMod", "TolmMod"},
      {"tolmmod/tolmmod", "tolmmod/tolmmod"},
      {"gui\\gui", "gui\\gui"},
  };
  for (const Case& c : cases) EXPECT_EQ(reduce_tolmmod_path(c.in), c.out) << c.in;
}

class PatchApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::init_log(dir_ / "logs");
    fs::create_directories(game_);
  }

  // The archive goes to the same relative path under the game folder that the listing key names,
  // so apply_patches can find it there.
  void add_patch(const std::string& key, const std::vector<test::ZipFixtureEntry>& entries) {
    fs::create_directories((game_ / key).parent_path());
    test::make_zip(game_ / key, entries);
    listing_.insert_or_assign(lookup_key(key), {key, 1});
  }

  fs::path work_folder() { return dir_ / "cache" / base::kAppIdentifier / "tolmgve" / "patch"; }

  std::string log() { return read_file(*base::log_file_path()); }

  // Members are built in declaration order, so dir_ exists before cache_ and game_ derive their
  // paths from it.
  TempDir dir_;
  test::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_ / "cache").c_str()};
  fs::path game_ = dir_ / "game";
  ListingMap listing_;
};

// Numeric order puts 1 before 2 before 10, although "0002" and "10" sort the other way as text;
// the file all three write ends with 10's content.
TEST_F(PatchApplyTest, PatchesApplyInNumberOrderAndLaterOnesWin) {
  add_patch("patches/10-a.zip", {{.name = "bin/f.txt", .data = "from 10"}});
  add_patch("patches/0002-b.zip",
            {{.name = "bin/f.txt", .data = "from 2"}, {.name = "bin/only2.txt", .data = "two"}});
  add_patch("patches/1-c.zip", {{.name = "bin/f.txt", .data = "from 1"},
                                {.name = "top.txt", .data = "never applied"}});
  // A key under patches/ without a number is skipped, and the log line below does not name it.
  listing_.insert_or_assign("patches/readme.txt", {"patches/readme.txt", 1});

  auto result = apply_patches(game_, listing_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(game_ / "bin" / "f.txt"), "from 10");
  EXPECT_EQ(read_file(game_ / "bin" / "only2.txt"), "two");
  EXPECT_FALSE(fs::exists(game_ / "top.txt"));
  // The merged folder stays until the next application.
  EXPECT_TRUE(fs::exists(work_folder() / "top.txt"));
  EXPECT_NE(log().find("[INFO] check_files: применяются патчи: patches/1-c.zip, "
                       "patches/0002-b.zip, patches/10-a.zip\n"),
            std::string::npos)
      << log();
}

// With no numbered key, the work folder is not cleared and nothing is logged.
TEST_F(PatchApplyTest, NoPatchKeysLeavesEverythingAlone) {
  write_file(work_folder() / "marker", "stays");
  listing_.insert_or_assign("patches/hotfix.zip", {"patches/hotfix.zip", 1});
  listing_.insert_or_assign("data/1-a.zip", {"data/1-a.zip", 1});
  std::string before = log();
  ASSERT_TRUE(apply_patches(game_, listing_));
  EXPECT_EQ(read_file(work_folder() / "marker"), "stays");
  EXPECT_EQ(log(), before);
}

// Patch 1 is merged into the work folder before patch 2 is found missing, yet nothing reaches the
// game folder. The stale file shows that the work folder is emptied first.
TEST_F(PatchApplyTest, MissingPatchFileNamesKeyAndPath) {
  add_patch("patches/1-a.zip", {{.name = "bin/a.txt", .data = "a"}});
  listing_.insert_or_assign("patches/2-b.zip", {"patches/2-b.zip", 1});
  write_file(work_folder() / "stale.txt", "cleared first");
  auto result = apply_patches(game_, listing_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Патч 'patches/2-b.zip' не найден на диске (" +
                                (game_ / "patches/2-b.zip").string() + ")");
  EXPECT_FALSE(fs::exists(game_ / "bin"));
  EXPECT_TRUE(fs::exists(work_folder() / "bin" / "a.txt"));
  EXPECT_FALSE(fs::exists(work_folder() / "stale.txt"));
}

// A patch folder named like an archive beside it (gui/gui for gui/gui.rfs) replaces entries inside
// that archive instead of being copied. Its subfolders are ignored, and a backup is taken only
// once.
TEST_F(PatchApplyTest, FolderBesideAnArchivePatchesItAfterOneBackup) {
  const std::vector<test::ZipFixtureEntry> original = {{.name = "a.txt", .data = "old a"},
                                                       {.name = "b.txt", .data = "old b"}};
  fs::path archive = game_ / "gui" / "gui.rfs";
  fs::create_directories(archive.parent_path());
  test::make_zip(archive, original);
  const std::string original_bytes = read_file(archive);
  add_patch("patches/1-gui.zip", {{.name = "gui/gui/a.txt", .data = "new a"},
                                  {.name = "gui/gui/sub/deep.txt", .data = "ignored"},
                                  {.name = "gui/plain.txt", .data = "copied"}});

  ASSERT_TRUE(apply_patches(game_, listing_));
  fs::path backup = game_ / "backups" / "gui" / "gui.rfs";
  EXPECT_EQ(read_file(backup), original_bytes);
  EXPECT_FALSE(fs::exists(game_ / "backups" / "gui" / "gui.rfs.partial"));
  EXPECT_EQ(read_file(game_ / "gui" / "plain.txt"), "copied");
  // The replacement folder is neither copied nor descended into.
  EXPECT_FALSE(fs::exists(game_ / "gui" / "gui"));
  EXPECT_FALSE(fs::exists(game_ / "gui" / "sub"));
  auto read =
      test::read_zip(archive, std::string("5e0a7c19d2b84f63a0e17c5b92d4f806a3c1e75b09d28f4a"));
  ASSERT_TRUE(read);
  std::set<std::string> names;
  for (const auto& entry : read->entries) {
    names.insert(entry.name);
    if (entry.name == "a.txt") {
      EXPECT_EQ(entry.data, "new a");
      EXPECT_TRUE(entry.encrypted);  // gui\gui.rfs is in the password table
    }
  }
  // Entries the patch does not touch (b.txt) stay in the archive.
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));
  std::string text = log();
  EXPECT_NE(text.find("[INFO] patcher: бэкап " + backup.string() + "\n"), std::string::npos);

  // A second application patches again and leaves the backup as it was.
  ASSERT_TRUE(apply_patches(game_, listing_));
  EXPECT_EQ(read_file(backup), original_bytes);
  EXPECT_NE(read_file(archive), original_bytes);
  text = log();
  // A second "бэкап" line after the first would mean the backup was taken again.
  std::size_t first = text.find("patcher: бэкап");
  EXPECT_EQ(text.find("patcher: бэкап", first + 1), std::string::npos);
}

// Zip entries use forward slashes, yet the doubled tolmmod folder is still collapsed. A folder
// entry with no files is created as an empty folder.
TEST_F(PatchApplyTest, TolmmodFoldersCollapseAndEmptyFoldersAreCreated) {
  add_patch("patches/1-mod.zip", {{.name = "tolmmod/tolmmod/a.txt", .data = "a"},
                                  {.name = "TolmMod/TOLMMOD/sub/b.txt", .data = "b"},
                                  {.name = "tolmmod/top.txt", .data = "top"},
                                  {.name = "empty/inner/", .data = ""},
                                  {.name = "empty/inner/x/f.txt", .data = "f"}});
  ASSERT_TRUE(apply_patches(game_, listing_));
  EXPECT_EQ(read_file(game_ / "tolmmod" / "a.txt"), "a");
  EXPECT_EQ(read_file(game_ / "tolmmod" / "sub" / "b.txt"), "b");
  EXPECT_EQ(read_file(game_ / "tolmmod" / "top.txt"), "top");
  EXPECT_FALSE(fs::exists(game_ / "tolmmod" / "tolmmod"));
  EXPECT_TRUE(fs::is_directory(game_ / "empty" / "inner"));
  EXPECT_EQ(read_file(game_ / "empty" / "inner" / "x" / "f.txt"), "f");
}

// A regular file where a folder is needed makes the step fail, with an error that names the folder
// it tried to create.
TEST_F(PatchApplyTest, CopyIntoAFolderThatIsAFileFails) {
  add_patch("patches/1-a.zip", {{.name = "data/x.txt", .data = "x"}});
  write_file(game_ / "data", "a file in the way");
  auto result = apply_patches(game_, listing_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Создание " + (game_ / "data").string() + ": "))
      << result.error();
}

// A folder the patch step cannot make on a read-only disk is told as the
// read-only game folder, whether it is a backup's or a copied folder's.
TEST_F(PatchApplyTest, AReadOnlyDiskIsToldAsSuchWhenAFolderCannotBeMade) {
  struct Case {
    const char* name;
    const char* entry;
  };
  const Case cases[] = {{"the backup of an archive", "gui/gui/a.txt"},
                        {"a copied folder", "data/x.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Mounting needs privileges the test run may lack, so the test is skipped rather than failed.
    // A fresh tmpfs per case also hides the files of the previous case.
    if (::mount("tmpfs", game_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here";
    }
    listing_.clear();
    add_patch("patches/1-a.zip", {{.name = c.entry, .data = "patched"}});
    fs::create_directories(game_ / "gui");
    test::make_zip(game_ / "gui" / "gui.rfs", {{.name = "a.txt", .data = "original"}});
    // The files are written first; remounting read-only afterwards makes only the patch step's own
    // writes fail.
    ASSERT_EQ(::mount(nullptr, game_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    auto result = apply_patches(game_, listing_);
    ::umount2(game_.c_str(), MNT_DETACH);
    ASSERT_FALSE(result);
    // Both cases must yield the same read-only text for the game folder, whichever folder failed
    // to be created.
    EXPECT_EQ(result.error(), disk_fault_text(DiskFault::read_only, game_));
  }
}

}  // namespace
}  // namespace tolm::files
