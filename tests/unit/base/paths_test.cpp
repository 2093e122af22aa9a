#include "base/paths.hpp"

#include <locale.h>
#include <string.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace tolm::base {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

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
    EXPECT_EQ(is_safe_relative_name(c.name), c.joined != nullptr) << c.name;
    if (c.joined == nullptr) {
      EXPECT_FALSE(joined) << c.name;
    } else {
      ASSERT_TRUE(joined) << c.name;
      EXPECT_EQ(*joined, std::filesystem::path(c.joined));
    }
  }
  EXPECT_FALSE(safe_join(root, std::string_view("a\0b", 3)));
  EXPECT_FALSE(is_safe_relative_name(std::string_view("a\0b", 3)));
  // Relative and empty roots keep the name relative.
  EXPECT_EQ(safe_join(".", "a\\b").value().native(), "./a/b");
  EXPECT_EQ(safe_join("", "a\\b").value().native(), "a/b");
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

// A writer killed between making its temporary and renaming it leaves
// ".{name}.XXXXXX" behind; the next write of the same file removes it, and
// only it: a temporary that a live writer holds, other names and other
// files' temporaries stay.
TEST(AtomicFile, TheNextWriteRemovesTheTemporariesOfKilledWriters) {
  TempDir dir;
  const auto path = dir / "Tolm.cfg";
  const std::vector<std::string> stale = {".Tolm.cfg.Ab12Cd", ".Tolm.cfg.zzzzzz"};
  const std::vector<std::string> kept = {".Tolm.cfg.bak",     ".Tolm.cfg.Ab12C",
                                         ".Tolm.cfg.Ab12Cd7", ".launcher.json.Ab12Cd",
                                         "Tolm.cfg.Ab12Cd",   ".Tolm.cfg.Ab-2Cd"};
  for (const auto& name : stale) write_file(dir / name, "torn");
  for (const auto& name : kept) write_file(dir / name, "someone else's");
  // A writer that is still at work holds a lock on its temporary.
  const auto busy = dir / ".Tolm.cfg.BuSy01";
  write_file(busy, "being written");
  const int held = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(path, "value=1"));
  EXPECT_EQ(*read_file(path), "value=1");
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(busy));
  ::close(held);

  // Once its writer is gone it is a leftover like the others.
  ASSERT_TRUE(write_file_atomic(path, "value=2"));
  EXPECT_FALSE(std::filesystem::exists(busy));
}

// Writers of one file in several threads never take each other's temporary
// for a leftover.
TEST(AtomicFile, ConcurrentWritersOfOneFileAllSucceed) {
  TempDir dir;
  const auto path = dir / "launcher.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!write_file_atomic(path, std::string(100 + t, 'a' + t))) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = *read_file(path);
  ASSERT_GE(content.size(), 100u);
  EXPECT_EQ(content, std::string(content.size(), content[0]));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tolm::base

namespace tolm::base {
namespace {

// Errors a player meets with files read in Russian where the system has no
// translation for the locale; others keep the C library's text; a locale
// with the C library's translation gives that.
TEST(SystemErrorText, RussianWhereTheSystemHasNoTranslation) {
  struct Case {
    int error_number;
    const char* text;
  };
  const Case cases[] = {
      {ENOSPC, "На устройстве не осталось свободного места"},
      {EDQUOT, "Превышена дисковая квота"},
      {EROFS, "Файловая система доступна только для чтения"},
      {EACCES, "Отказано в доступе"},
      {EPERM, "Операция не позволена"},
      {ENOENT, "Нет такого файла или каталога"},
      {ENAMETOOLONG, "Слишком длинное имя файла"},
      {EIO, "Ошибка ввода/вывода"},
      {EBUSY, "Device or resource busy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_error_text_in(c.error_number, "C"), c.text) << c.error_number;
    EXPECT_EQ(system_error_text_in(c.error_number, "no_SUCH.locale"), c.text) << c.error_number;
  }
  EXPECT_EQ(system_error_text(std::error_code(EROFS, std::generic_category())),
            system_error_text(EROFS));

  locale_t russian = newlocale(LC_MESSAGES_MASK, "ru_RU.UTF-8", static_cast<locale_t>(nullptr));
  if (russian != static_cast<locale_t>(nullptr)) {  // where the locale is installed
    const std::string translated = strerror_l(EBUSY, russian);
    freelocale(russian);
    EXPECT_EQ(system_error_text_in(EBUSY, "ru_RU.UTF-8"), translated);
  }
}

}  // namespace
}  // namespace tolm::base
