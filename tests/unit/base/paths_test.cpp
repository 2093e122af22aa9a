#include "base/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace tolm::base {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(Paths, SafeJoinKeepsNamesInsideTheirFolder) {
  const std::filesystem::path root = "/games/Tolm";
  struct Case {
    const char* name;
    const char* joined;  // nullptr: refused
  };
  const Case cases[] = {
      {"gui/gui.rfs", "/games/Tolm/gui/gui.rfs"},
      {"etc\\etc.rfs", "/games/Tolm/etc/etc.rfs"},
      {"a/b\\c.txt", "/games/Tolm/a/b/c.txt"},
      {"..x/y..", "/games/Tolm/..x/y.."},
      {"", nullptr},
      {"/etc/passwd", nullptr},
      {"\\share\\x", nullptr},
      {"C:\\Windows", nullptr},
      {"c:x", nullptr},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"a\\..\\x", nullptr},
      {"a//b", nullptr},
      {"a/./b", nullptr},
      {"a/", nullptr},
      {"..", nullptr},
  };
  for (const auto& c : cases) {
    auto joined = safe_join(root, c.name);
    if (c.joined == nullptr) {
      EXPECT_FALSE(joined) << c.name;
    } else {
      ASSERT_TRUE(joined) << c.name;
      EXPECT_EQ(*joined, std::filesystem::path(c.joined));
    }
  }
  EXPECT_FALSE(safe_join(root, std::string_view("a\0b", 3)));
}

TEST(Paths, FoldersFollowXdgVariablesAndIgnoreRelativeOnes) {
  ScopedEnv home("HOME", "/home/player");
  ScopedEnv data("XDG_DATA_HOME", "/x/data");
  ScopedEnv state("XDG_STATE_HOME", "relative/state");
  EXPECT_EQ(app_data_dir(), "/x/data/ru.tolm.project");
  EXPECT_EQ(legacy_data_dir(), "/x/data/TOLMPROJECT");
  EXPECT_EQ(app_log_dir(), "/home/player/.local/state/ru.tolm.project/logs");
}

TEST(Paths, PrivateWorkDirIsOwnerOnly) {
  TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", dir.path().c_str());
  std::filesystem::create_directories(dir / "ru.tolm.project" / "tolmgve");
  ::chmod((dir / "ru.tolm.project" / "tolmgve").c_str(), 0777);
  auto work = private_work_dir();
  ASSERT_TRUE(work) << work.error();
  struct stat info {};
  ASSERT_EQ(::stat(work->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link planted in its place is refused, not followed.
  std::filesystem::remove(*work);
  std::filesystem::create_directory_symlink(dir.path(), *work);
  EXPECT_FALSE(private_work_dir());
}

TEST(AtomicFile, ReplacesWholeAndReportsThePath) {
  TempDir dir;
  auto path = dir / "Tolm.cfg";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second"));
  EXPECT_EQ(*read_file(path), "second");
  auto missing = write_file_atomic(dir / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find((dir / "no" / "such" / "file").string()), std::string::npos);
  EXPECT_FALSE(read_file(dir / "absent"));
}

}  // namespace
}  // namespace tolm::base
