/*
 * Checks install_configs, which unpacks a configs archive from the work folder through staging
 * folders configs_s and configs_t into the game folder. The tests expect direct files under gui/
 * to be patched into game/gui/gui.rfs, with a first-time backup under game/backups. tolmmod/
 * copies as it is, data/ lands under game/data/data, and other entries are not applied. Afterwards
 * both staging folders and the archive are gone, except after a failed extraction, which leaves
 * them for inspection.
 */
#include "files/configs_install.hpp"

#include <set>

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

using test::kGuiPassword;

class ConfigsInstallTest : public ::testing::Test {
 protected:
  // Logging goes into the temporary folder, and the game and work folders exist before each test.
  void SetUp() override {
    base::init_log(dir_ / "logs");
    fs::create_directories(game_);
    fs::create_directories(work_);
  }

  TempDir dir_;
  fs::path game_ = dir_ / "game";
  fs::path work_ = dir_ / "tolmgve";
  fs::path archive_ = work_ / "configs.zip";
};

TEST_F(ConfigsInstallTest, ArchiveFoldersPatchCopyAndCleanUp) {
  fs::path rfs = game_ / "gui" / "gui.rfs";
  fs::create_directories(rfs.parent_path());
  test::make_zip(rfs, {{.name = "a.txt", .data = "old a"}, {.name = "keep.txt", .data = "keep"}});
  const std::string original = read_file(rfs);
  test::make_zip(archive_, {{.name = "gui/a.txt", .data = "new a"},
                            {.name = "gui/b.txt", .data = "new b"},
                            {.name = "gui/sub/c.txt", .data = "not an entry"},
                            {.name = "tolmmod/sub/x.txt", .data = "mod x"},
                            {.name = "tolmmod/y.txt", .data = "mod y"},
                            {.name = "data/y.txt", .data = "data y"},
                            {.name = "readme.txt", .data = "top file"}});
  write_file(work_ / "patch" / "kept.txt", "the patch folder is not ours");

  // Checked here: gui.rfs gets a.txt replaced and b.txt added while keeping keep.txt, and
  // gui/sub/c.txt is not applied. Top-level readme.txt is ignored, and work/patch is left alone.
  auto result = install_configs(game_, work_, archive_);
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(read_file(game_ / "backups" / "gui" / "gui.rfs"), original);
  // The patched gui.rfs is read back with the GUI archive password.
  auto read = test::read_zip(rfs, std::string(kGuiPassword));
  ASSERT_TRUE(read);
  std::set<std::string> names;
  for (const auto& entry : read->entries) {
    names.insert(entry.name);
    if (entry.name == "a.txt") {
      EXPECT_EQ(entry.data, "new a");
    }
    if (entry.name == "b.txt") {
      EXPECT_EQ(entry.data, "new b");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "keep.txt"}));
  EXPECT_EQ(read_file(game_ / "tolmmod" / "sub" / "x.txt"), "mod x");
  EXPECT_EQ(read_file(game_ / "tolmmod" / "y.txt"), "mod y");
  // data/ is placed one level down, as game/data/data.
  EXPECT_EQ(read_file(game_ / "data" / "data" / "y.txt"), "data y");
  EXPECT_FALSE(fs::exists(game_ / "readme.txt"));
  EXPECT_FALSE(fs::exists(game_ / "gui" / "sub"));
  EXPECT_FALSE(fs::exists(game_ / "gui" / "a.txt"));

  EXPECT_FALSE(fs::exists(work_ / "configs_s"));
  EXPECT_FALSE(fs::exists(work_ / "configs_t"));
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_EQ(read_file(work_ / "patch" / "kept.txt"), "the patch folder is not ours");

  // Installed again, the backup keeps the first state.
  test::make_zip(archive_, {{.name = "gui/a.txt", .data = "newer a"}});
  ASSERT_TRUE(install_configs(game_, work_, archive_));
  EXPECT_EQ(read_file(game_ / "backups" / "gui" / "gui.rfs"), original);
}

TEST_F(ConfigsInstallTest, StaleStagingFoldersAreRemovedFirst) {
  // Leftovers from an earlier run in both staging folders must not reach the game folder.
  write_file(work_ / "configs_s" / "junk" / "j.txt", "junk");
  write_file(work_ / "configs_t" / "junk2" / "junk2" / "j.txt", "junk");
  test::make_zip(archive_, {{.name = "data/y.txt", .data = "y"}});
  ASSERT_TRUE(install_configs(game_, work_, archive_));
  EXPECT_EQ(read_file(game_ / "data" / "data" / "y.txt"), "y");
  EXPECT_FALSE(fs::exists(game_ / "junk"));
  EXPECT_FALSE(fs::exists(game_ / "junk2"));
}

TEST_F(ConfigsInstallTest, DamagedArchiveFailsAndLeavesTheStaging) {
  // crc = 1 gives bad.txt a wrong checksum. Extraction stops at it with an error naming the entry,
  // keeps ok.txt in staging, writes no bad.txt, keeps the archive and leaves the game folder
  // untouched.
  write_file(archive_, test::build_raw_zip({{.name = "data/ok.txt", .data = "ok"},
                                            {.name = "data/bad.txt", .data = "bad", .crc = 1}}));
  auto result = install_configs(game_, work_, archive_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string("Распаковка data/bad.txt: ") + kCrcMismatchText);
  EXPECT_TRUE(fs::exists(work_ / "configs_s" / "data" / "ok.txt"));
  EXPECT_FALSE(fs::exists(work_ / "configs_s" / "data" / "bad.txt"));
  EXPECT_TRUE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(game_ / "data"));

  fs::remove(archive_);
  result = install_configs(game_, work_, archive_);
  ASSERT_FALSE(result);
  // A missing archive fails at opening, with the path and the system's ENOENT text.
  EXPECT_EQ(result.error(),
            "Открытие " + archive_.string() + ": " + base::system_error_text(ENOENT));
}

TEST_F(ConfigsInstallTest, ArchiveWithoutFoldersAppliesNothing) {
  // With only a top-level file, nothing reaches the game folder, yet staging and the archive are
  // still cleaned up.
  test::make_zip(archive_, {{.name = "readme.txt", .data = "top"}});
  ASSERT_TRUE(install_configs(game_, work_, archive_));
  EXPECT_TRUE(fs::is_empty(game_));
  EXPECT_FALSE(fs::exists(work_ / "configs_s"));
  EXPECT_FALSE(fs::exists(work_ / "configs_t"));
  EXPECT_FALSE(fs::exists(archive_));
}

TEST_F(ConfigsInstallTest, ArchiveAtTheTopTakesTheFolderAsAnEmptyReplacementSet) {
  // gui.rfs sits at the game top, not in gui/. The expected result is a backup at backups/gui.rfs,
  // an unchanged archive and no gui folder created.
  test::make_zip(game_ / "gui.rfs", {{.name = "a.txt", .data = "a"}});
  const std::string original = read_file(game_ / "gui.rfs");
  test::make_zip(archive_, {{.name = "gui/a.txt", .data = "not applied"}});
  ASSERT_TRUE(install_configs(game_, work_, archive_));
  EXPECT_EQ(read_file(game_ / "gui.rfs"), original);
  EXPECT_EQ(read_file(game_ / "backups" / "gui.rfs"), original);
  EXPECT_FALSE(fs::exists(game_ / "gui"));
}

}  // namespace
}  // namespace tolm::files
