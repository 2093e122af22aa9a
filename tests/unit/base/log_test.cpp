/*
 * Tests the file log. init_log opens launcher.log in a folder, creating missing parents, moving an
 * oversized file to launcher.old.log and writing an opening line; each logging call then appends
 * one timestamped line. Warnings repeated within the configured interval are counted rather than
 * written, and their counts appear later, on a due repeat, a flush or eviction from a bounded
 * table. log_last_line stops all writing until init_log runs again, and escaping keeps every
 * message on one whole line even under concurrent writers.
 */
#include "base/log.hpp"

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolm::base {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Splits on newlines only; a final newline adds no empty entry and empty text gives none, so the
// size equals the number of written lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The part of a line after the time text.
std::string body(const std::string& line) {
  // The prefix is date, space, time, space: 10 + 1 + 8 + 1 = 20 characters, which substr(20)
  // drops. A line lacking it fails the calling test.
  static const std::regex time_prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, time_prefix)) << line;
  return line.substr(20);
}

TEST(Log, OpensWithItsPathAndWritesLevelsInTheLineFormat) {
  TempDir dir;
  auto folder = dir / "a" / "b" / "logs";  // missing parents are created
  init_log(folder);
  log_info("play: старт");
  log_warn("download: {} из {}", 1, 5);
  log_error(std::string("check_files: ошибка: x"));
  write_log_line("INFO", "direct");

  std::string text = read_file(folder / "launcher.log");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(body(lines[0]),
            "[INFO] === журнал открыт: " + (folder / "launcher.log").string() + " ===");
  EXPECT_EQ(body(lines[1]), "[INFO] play: старт");
  EXPECT_EQ(body(lines[2]), "[WARN] download: 1 из 5");
  EXPECT_EQ(body(lines[3]), "[ERROR] check_files: ошибка: x");
  EXPECT_EQ(body(lines[4]), "[INFO] direct");
  EXPECT_EQ(log_file_path(), folder / "launcher.log");
}

// Threads still ending write after the program's last line; the log ends
// with it all the same, and a log opened again takes lines again.
TEST(Log, NothingFollowsTheLastLine) {
  TempDir dir;
  init_log(dir / "logs");
  std::vector<std::thread> late;
  for (int i = 0; i < 4; ++i) {
    late.emplace_back([i] {
      for (int n = 0; n < 200; ++n) log_warn("updater: {} {}", i, n);
    });
  }
  // Called while the four threads still write: none of their later lines, nor the error after the
  // join, may follow it.
  log_last_line("выход (код 0)");
  for (auto& thread : late) thread.join();
  log_error(std::string("after"));
  auto lines = lines_of(read_file(dir / "logs" / "launcher.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(body(lines.back()), "[INFO] выход (код 0)");

  init_log(dir / "logs");
  log_info("again");
  lines = lines_of(read_file(dir / "logs" / "launcher.log"));
  EXPECT_EQ(body(lines.back()), "[INFO] again");
}

// A warning repeated every few seconds is written once, then with its count
// once the interval has passed; other warnings and other levels are untouched.
TEST(Log, RepeatedWarningsAreCountedNotWritten) {
  TempDir dir;
  init_log(dir.path());
  set_warning_repeat_interval(std::chrono::hours(1));
  for (int i = 0; i < 20; ++i) {
    log_warn("presence: connect: refused");
    log_warn("updater: timed out");
    log_error("play: x");
  }
  // Different text is a different warning and is written at once.
  log_warn("presence: connect: другая причина");
  // Trace: every round writes its error, but after the first round both warnings are only counted,
  // 19 repeats each. With the interval at zero the next refused warning is due at once and carries
  // its 19; the one after has no repeats since that write, so it appears plain.
  set_warning_repeat_interval(std::chrono::seconds(0));
  log_warn("presence: connect: refused");
  log_warn("presence: connect: refused");
  // The interval is a global setting, so the default is put back for later tests.
  set_warning_repeat_interval(kWarningRepeatInterval);

  std::vector<std::string> warnings;
  int errors = 0;
  for (const auto& line : lines_of(read_file(dir / "launcher.log"))) {
    if (body(line).starts_with("[WARN] ")) warnings.push_back(body(line).substr(7));
    if (body(line).starts_with("[ERROR] ")) ++errors;
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "presence: connect: refused",
                          "updater: timed out",
                          "presence: connect: другая причина",
                          "presence: connect: refused (повторов после прошлой записи: 19)",
                          "presence: connect: refused",
                      }));
  EXPECT_EQ(errors, 20);

  // A new log shows each warning again.
  TempDir other;
  // A fresh log forgets earlier warnings, so one already counted before is written plainly here.
  init_log(other.path());
  log_warn("updater: timed out");
  EXPECT_NE(read_file(other / "launcher.log").find("[WARN] updater: timed out\n"),
            std::string::npos);
}

// A count still unwritten is not lost: it is written on quit, and when its
// warning leaves the full table.
TEST(Log, CountsNotYetWrittenAreWrittenOnQuitAndWhenTheTableIsFull) {
  TempDir dir;
  init_log(dir.path());
  set_warning_repeat_interval(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) log_warn("updater: timed out");
  // The first flush writes the pending count of 2; the second finds nothing pending and writes
  // nothing.
  flush_repeated_warnings();
  flush_repeated_warnings();
  log_warn("presence: refused");
  log_warn("presence: refused");
  // 300 distinct warnings push presence: refused out of the repeat table, and its pending count of
  // 1 is written as it leaves.
  for (int i = 0; i < 300; ++i) log_warn(fmt::format("play: pid {}", i));
  set_warning_repeat_interval(kWarningRepeatInterval);

  std::vector<std::string> warnings;
  for (const auto& line : lines_of(read_file(dir / "launcher.log"))) {
    if (body(line).starts_with("[WARN] ") && !body(line).starts_with("[WARN] play: pid")) {
      warnings.push_back(body(line).substr(7));
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "updater: timed out",
                          "updater: timed out (повторов после прошлой записи: 2)",
                          "presence: refused",
                          "presence: refused (повторов после прошлой записи: 1)",
                      }));
}

TEST(Log, RotatesOnlyAboveTheLimitAndReplacesTheOldGeneration) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  // A file of exactly kLogRotateBytes stays in place; one byte more is rotated.
  for (Case c : {Case{kLogRotateBytes, false}, Case{kLogRotateBytes + 1, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    write_file(dir / "launcher.log", std::string(c.size, 'x'));
    write_file(dir / "launcher.old.log", "older");
    init_log(dir.path());
    std::string current = read_file(dir / "launcher.log");
    std::string old = read_file(dir / "launcher.old.log");
    if (c.rotates) {
      // Rotation replaces the previous old file with the whole current one and starts a log
      // holding only its opening line.
      EXPECT_EQ(old.size(), c.size);
      EXPECT_EQ(lines_of(current).size(), 1u);
      EXPECT_NE(current.find("=== журнал открыт: "), std::string::npos);
    } else {
      EXPECT_EQ(old, "older");
      // Without rotation the opening line is appended, so the file grows by that line and its
      // newline.
      EXPECT_EQ(current.size(), c.size + lines_of(current.substr(c.size)).front().size() + 1);
    }
  }
}

TEST(Log, LineBreaksInAMessageCannotForgeALine) {
  TempDir dir;
  init_log(dir.path());
  // Line breaks become two-character escapes, so the embedded text cannot pass for a separate
  // timestamped entry, and the log holds the opening line plus two.
  log_info("a\n2025-01-01 00:00:00 [ERROR] forged\r\nb");
  write_client_log("error", "main", "x\ny");
  auto lines = lines_of(read_file(dir / "launcher.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(body(lines[1]), "[INFO] a\\n2025-01-01 00:00:00 [ERROR] forged\\r\\nb");
  EXPECT_EQ(body(lines[2]), "[ERROR] console.error [main] x\\ny");
}

TEST(Log, EveryLineEndingAndTheBackslashAreWrittenAsEscapes) {
  TempDir dir;
  init_log(dir.path());
  struct Case {
    std::string message;
    std::string written;
  };
  // Backslashes are doubled so a literal \n in a message stays distinct from an escaped break;
  // vertical tab, form feed, NEL and the Unicode line and paragraph separators become escapes,
  // while other non-ASCII text is kept.
  const Case cases[] = {
      {"a literal \\n stays text", "a literal \\\\n stays text"},
      {"C:\\games\\tolm", "C:\\\\games\\\\tolm"},
      {"vt\vff\f", "vt\\vff\\f"},
      {"nel\u0085ls\u2028ps\u2029end", "nel\\u0085ls\\u2028ps\\u2029end"},
      {"кириллица ✓ stays", "кириллица ✓ stays"},
  };
  for (const auto& c : cases) log_warn(c.message);
  write_client_log("x\\ny", "main", "z\xE2\x80\xA8");
  auto lines = lines_of(read_file(dir / "launcher.log"));
  ASSERT_EQ(lines.size(), 2 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(body(lines[i + 1]), "[WARN] " + cases[i].written);
  }
  EXPECT_EQ(body(lines.back()), "[WARN] console.x\\\\ny [main] z\\u2028");
}

TEST(Log, PageAddressesLoseQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://tolm.example/game-host/chess?token=abc#x", "https://tolm.example/game-host/chess"},
      {"https://tolm.example/#access_token=abc", "https://tolm.example/"},
      {"https://tolm.example/path", "https://tolm.example/path"},
      {"about:blank", "about:blank"},
      {"", ""},
  };
  // Query and fragment are cut, so tokens carried in them are not logged; addresses without them,
  // and empty text, pass unchanged.
  for (const auto& [url, logged] : cases) EXPECT_EQ(page_address_for_log(url), logged) << url;
}

TEST(Log, ClientLogLevelsAndCutByCharacters) {
  TempDir dir;
  init_log(dir.path());
  std::string exact;
  // 4000 characters but 8000 bytes: the cut counts characters, so this message is kept whole.
  for (int i = 0; i < 4000; ++i) exact += "ж";  // two bytes each
  std::string longer = exact + "я";
  struct Case {
    const char* level;
    std::string message;
    std::string expected;
  };
  // Only the exact lowercase level error maps to ERROR; any other, even Error or info, is written
  // as WARN with the page's own level after console. Text past 4000 characters keeps the first
  // 4000 and gains an ellipsis.
  const Case cases[] = {
      {"error", "boom", "[ERROR] console.error [main] boom"},
      {"warn", "w", "[WARN] console.warn [main] w"},
      {"Error", "e", "[WARN] console.Error [main] e"},
      {"info", "i", "[WARN] console.info [main] i"},
      {"warn", exact, "[WARN] console.warn [main] " + exact},
      {"warn", longer, "[WARN] console.warn [main] " + exact + "…"},
      // The page's level is cut like its message.
      {longer.c_str(), "m", "[WARN] console." + exact + "… [main] m"},
  };
  for (const auto& c : cases) write_client_log(c.level, "main", c.message);
  auto lines = lines_of(read_file(dir / "launcher.log"));
  ASSERT_EQ(lines.size(), 1 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(body(lines[i + 1]), cases[i].expected);
}

TEST(Log, TimeIsLocalWallClock) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  std::time_t instant = 1741338302;  // 2025-03-07 09:05:02 UTC
  struct Case {
    const char* tz;
    const char* expected;
  };
  // POSIX TZ offsets count west as positive: MSK-3 is three hours ahead of UTC, and XYZ+10 is ten
  // hours behind, which falls on the previous day.
  for (Case c : {Case{"UTC0", "2025-03-07 09:05:02"}, Case{"MSK-3", "2025-03-07 12:05:02"},
                 Case{"XYZ+10", "2025-03-06 23:05:02"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(format_log_time(instant), c.expected) << c.tz;
  }
  // TZ is process-wide, so its old value, or its absence, is restored for other tests.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, ConcurrentWritersKeepEveryLineWhole) {
  TempDir dir;
  init_log(dir.path());
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        log_info("thread {} line {} {}", t, i, std::string(100, 'p'));
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = lines_of(read_file(dir / "launcher.log"));
  // Every line arrives (8 × 200 plus the opening line), and each matches the whole-line pattern,
  // so no two writes were interleaved.
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  static const std::regex whole(R"(^\S+ \S+ \[INFO\] thread \d+ line \d+ p{100}$)");
  for (std::size_t i = 1; i < lines.size(); ++i)
    ASSERT_TRUE(std::regex_match(lines[i], whole)) << lines[i];
}

}  // namespace
}  // namespace tolm::base
