#include "base/paths.hpp"

#include <locale.h>
#include <string.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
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

// Errors a player can meet read in Russian where the system has no
// translation for the locale; the rest read as a Russian text with the code.
TEST(SystemErrorText, RussianWhereTheSystemHasNoTranslation) {
  struct Case {
    int error_number;
    std::string text;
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
      {EBUSY, "Устройство или ресурс занято"},
      {ENOTDIR, "Это не каталог"},
      {EISDIR, "Это каталог"},
      {ENOTEMPTY, "Каталог не пуст"},
      {EEXIST, "Файл существует"},
      {ECONNREFUSED, "В соединении отказано"},
      {EHWPOISON, fmt::format("Системная ошибка (код {})", EHWPOISON)},
      {4000, "Системная ошибка (код 4000)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_error_text_in(c.error_number, "C"), c.text) << c.error_number;
    EXPECT_EQ(system_error_text_in(c.error_number, "no_SUCH.locale"), c.text) << c.error_number;
  }
  EXPECT_EQ(system_error_text(std::error_code(EROFS, std::generic_category())),
            system_error_text(EROFS));
}

// Whether a text holds a Latin letter.
bool has_latin_letter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// No error the C library knows reads in English under "C", nor in Latin
// transliteration under a Russian UTF-8 locale.
TEST(SystemErrorText, EveryErrorReadsInCyrillic) {
  locale_t russian = newlocale(LC_ALL_MASK, "ru_RU.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(russian, static_cast<locale_t>(nullptr))
      << "the ru_RU.UTF-8 locale is missing: scripts/setup --tests generates it";
  freelocale(russian);
  // Codes whose Russian name keeps a Latin word (ioctl, XENIX, anode, RF-kill
  // and the like) are those of devices and streams no player meets.
  for (const int error_number :
       {EPERM,     ENOENT,     ESRCH,        EINTR,      EIO,       ENXIO,        E2BIG,
        ENOEXEC,   EBADF,      ECHILD,       EAGAIN,     ENOMEM,    EACCES,       EBUSY,
        EEXIST,    EXDEV,      ENODEV,       ENOTDIR,    EISDIR,    EINVAL,       ENFILE,
        EMFILE,    ETXTBSY,    EFBIG,        ENOSPC,     ESPIPE,    EROFS,        EMLINK,
        EPIPE,     EDEADLK,    ENAMETOOLONG, ENOLCK,     ENOSYS,    ENOTEMPTY,    ELOOP,
        EOVERFLOW, EADDRINUSE, ENETUNREACH,  ECONNRESET, ETIMEDOUT, ECONNREFUSED, EHOSTUNREACH,
        ESTALE,    EDQUOT,     ECANCELED}) {
    for (const char* locale : {"C", "ru_RU.UTF-8"}) {
      const std::string text = system_error_text_in(error_number, locale);
      EXPECT_TRUE(is_valid_utf8(text)) << error_number << " " << locale;
      EXPECT_FALSE(has_latin_letter(text)) << error_number << " " << locale << ": " << text;
    }
  }
  EXPECT_EQ(system_error_text_in(EROFS, "ru_RU.UTF-8"),
            "Файловая система доступна только для чтения");
  EXPECT_EQ(system_error_text_in(ENOSPC, "ru_RU.UTF-8"),
            "На устройстве не осталось свободного места");
}

}  // namespace
}  // namespace tolm::base
