#include "shell/ending_signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace tolm::shell {
namespace {

TEST(EndingSignals, TheHandlersTimeIsTheLogsTime) {
  for (const std::time_t when :
       {std::time_t{0}, std::time_t{951782400}, std::time_t{1767225599}, std::time(nullptr)}) {
    std::tm fields{};
    ASSERT_NE(::localtime_r(&when, &fields), nullptr);
    char text[20];
    format_signal_time(when, fields.tm_gmtoff, text);
    EXPECT_EQ(std::string(text), base::format_log_time(when)) << when;
  }
}

// In a child whose event loop never runs (as one held by a stalled call):
// the first signal is logged and handed to the loop, which does not answer;
// the second one ends the process from the handler, with code 0 and the
// log's closing line.
TEST(EndingSignals, TheSecondSignalEndsTheProcessWhateverTheLoopDoes) {
  const test::TempDir folder;
  const auto log = folder.path() / "launcher.log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto wake = install_ending_signals(log);
    if (!wake) ::_exit(3);
    ::raise(SIGHUP);
    pollfd ready{*wake, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) ::_exit(4);
    ::raise(SIGTERM);
    ::_exit(5);  // not reached: the handler ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  EXPECT_TRUE(std::regex_match(
      test::read_file(log),
      std::regex(time + R"( \[INFO\] сигнал SIGHUP: выход\n)" + time +
                 R"( \[INFO\] сигнал SIGTERM: повторный, выход без ожидания цикла событий\n)" +
                 time + R"( \[INFO\] выход \(код 0\)\n)")))
      << test::read_file(log);
}

}  // namespace
}  // namespace tolm::shell
