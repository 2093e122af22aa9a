#include "shell/ending_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace tolm::shell {

namespace {

// What the handler reads, all set before a signal can come. A handler may
// only read memory and make the calls that are safe in it (open, write,
// close, clock_gettime, _exit); the log's own writer takes a lock and
// allocates, so the handler writes its lines itself, in the log's form.
struct Ending {
  char log_file[4096] = {};
  long utc_offset = 0;
  int wake = -1;  // the pipe's write end
  std::atomic<int> signals{0};
};
Ending ending;

struct NamedSignal {
  int number;
  const char* name;
};
constexpr NamedSignal kEndingSignals[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The log's bound on a believable UTC offset.
constexpr long kMaxUtcOffset = 26L * 3600;

// Appends `text` to `line`, as much as fits before `end`.
char* append_text(char* line, const char* end, const char* text) {
  while (*text != '\0' && line < end) *line++ = *text++;
  return line;
}

void put_signal_digits(char* at, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// One INFO line, "{time} [INFO] {pieces}", in one write, as the log does.
void write_signal_line(const char* first, const char* second = "", const char* third = "") {
  char line[256];
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  format_signal_time(now.tv_sec, ending.utc_offset, line);
  char* const end = line + sizeof line - 1;
  char* at = line + 19;
  for (const char* piece : {" [INFO] ", first, second, third}) at = append_text(at, end, piece);
  *at++ = '\n';
  const int fd = ::open(ending.log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line, static_cast<std::size_t>(at - line));
  ::close(fd);
}

void on_ending_signal(int number) {
  const int saved_errno = errno;
  const char* name = "?";
  for (const auto& named : kEndingSignals) {
    if (named.number == number) name = named.name;
  }
  if (ending.signals.fetch_add(1) == 0) {
    write_signal_line("сигнал ", name, ": выход");
    const char byte = 1;
    (void)!::write(ending.wake, &byte, 1);
    errno = saved_errno;
    return;
  }
  // The loop has not ended the program since the first one: whatever holds
  // it, the process ends here. Counts of repeated warnings not yet written
  // are lost with it.
  write_signal_line("сигнал ", name, ": повторный, выход без ожидания цикла событий");
  write_signal_line("выход (код 0)");
  ::_exit(0);
}

}  // namespace

void format_signal_time(long long unix_seconds, long utc_offset, char* out) {
  using namespace std::chrono;
  const sys_seconds when{seconds(unix_seconds + utc_offset)};
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  put_signal_digits(out, static_cast<int>(date.year()), 4);
  out[4] = '-';
  put_signal_digits(out + 5, static_cast<unsigned>(date.month()), 2);
  out[7] = '-';
  put_signal_digits(out + 8, static_cast<unsigned>(date.day()), 2);
  out[10] = ' ';
  put_signal_digits(out + 11, time.hours().count(), 2);
  out[13] = ':';
  put_signal_digits(out + 14, time.minutes().count(), 2);
  out[16] = ':';
  put_signal_digits(out + 17, time.seconds().count(), 2);
  out[19] = '\0';
}

Result<int> install_ending_signals(const std::filesystem::path& log_file) {
  const std::string& path = log_file.native();
  if (path.size() >= sizeof ending.log_file) return fail("путь журнала слишком длинный");
  std::memcpy(ending.log_file, path.c_str(), path.size() + 1);
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  if (::localtime_r(&now, &fields) != nullptr && fields.tm_gmtoff >= -kMaxUtcOffset &&
      fields.tm_gmtoff <= kMaxUtcOffset) {
    ending.utc_offset = fields.tm_gmtoff;
  }
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail("сигналы завершения: {}", std::strerror(errno));
  }
  ending.wake = pipe_ends[1];
  struct sigaction action {};
  action.sa_handler = &on_ending_signal;
  // One handler at a time: the lines of two signals never interleave.
  sigemptyset(&action.sa_mask);
  for (const auto& named : kEndingSignals) sigaddset(&action.sa_mask, named.number);
  action.sa_flags = SA_RESTART;
  for (const auto& named : kEndingSignals) {
    if (::sigaction(named.number, &action, nullptr) != 0) {
      return fail("сигналы завершения: {}", std::strerror(errno));
    }
  }
  return pipe_ends[0];
}

}  // namespace tolm::shell
