#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/text_escape.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tolm::base {

namespace fs = std::filesystem;

namespace {

// The sink holds only the path; the file is open for the length of one line.
struct LogSink {
  std::mutex mutex;
  std::optional<fs::path> path;
  bool ended = false;  // the last line is written
};

LogSink& sink() {
  static LogSink instance;
  return instance;
}

constexpr long kMaxOffsetSeconds = 25 * 3600 + 59 * 60 + 59;
constexpr std::size_t kClientLogMaxChars = 4000;

// Line breaks would let a message forge a line of its own; they are written
// as escapes instead, and so is the backslash, so that an escape in the file
// always stands for the character it names, never for the text "\n".
void append_escaped(std::string& line, std::string_view message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    switch (c) {
      case '\\':
        line += "\\\\";
        continue;
      case '\n':
        line += "\\n";
        continue;
      case '\r':
        line += "\\r";
        continue;
      case '\v':
        line += "\\v";
        continue;
      case '\f':
        line += "\\f";
        continue;
      default:
        break;
    }
    // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR end lines for some readers.
    if (message.compare(i, 2, "\xC2\x85") == 0) {
      line += "\\u0085";
      i += 1;
    } else if (const auto escape = line_separator_escape(message.substr(i)); !escape.empty()) {
      line += escape;
      i += 2;
    } else {
      line += c;
    }
  }
}

// The warnings written lately: when each was last written and how many of
// the same text were only counted since.
struct RepeatedWarnings {
  struct Seen {
    std::chrono::steady_clock::time_point written;
    std::uint64_t counted = 0;
  };
  std::mutex mutex;
  std::chrono::steady_clock::duration interval = kWarningRepeatInterval;
  std::unordered_map<std::string, Seen> seen;
};

RepeatedWarnings& repeated_warnings() {
  static RepeatedWarnings instance;
  return instance;
}

// Bounds the table: texts that change every time (a process id, a size)
// would otherwise pile up.
constexpr std::size_t kRepeatedWarningsKept = 256;

std::string counted_warning(std::string_view message, std::uint64_t counted) {
  if (counted == 0) return std::string(message);
  return fmt::format("{} (повторов после прошлой записи: {})", message, counted);
}

// Drops the warnings whose interval has passed, or all when that frees
// nothing; a count still unwritten goes to `lines`.
void make_room(RepeatedWarnings& table, std::chrono::steady_clock::time_point now,
               std::vector<std::string>& lines) {
  const auto drop = [&](const auto& entry) {
    if (entry.second.counted > 0)
      lines.push_back(counted_warning(entry.first, entry.second.counted));
    return true;
  };
  std::erase_if(table.seen, [&](const auto& entry) {
    return now - entry.second.written >= table.interval && drop(entry);
  });
  if (table.seen.size() >= kRepeatedWarningsKept) std::erase_if(table.seen, drop);
}

// Cut to kClientLogMaxChars code points, marked with "…" when cut.
std::string cut_page_text(std::string_view text) {
  const std::string_view kept = take_code_points(text, kClientLogMaxChars);
  std::string out(kept);
  if (kept.size() < text.size()) out += "…";
  return out;
}

}  // namespace

std::string format_log_time(std::time_t when) {
  std::tm fields{};
  bool local = ::localtime_r(&when, &fields) != nullptr && fields.tm_gmtoff >= -kMaxOffsetSeconds &&
               fields.tm_gmtoff <= kMaxOffsetSeconds;
  if (!local && ::gmtime_r(&when, &fields) == nullptr) return {};
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return std::string(text, n);
}

void init_log(const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  fs::path path = folder / "launcher.log";
  std::error_code size_error;
  auto size = fs::file_size(path, size_error);
  if (!size_error && size > kLogRotateBytes) {
    fs::rename(path, folder / "launcher.old.log", ignored);
  }
  flush_repeated_warnings();  // the counts belong to the log they were seen in
  {
    std::lock_guard lock(sink().mutex);
    sink().path = path;
    sink().ended = false;
  }
  {
    // A new log shows every warning once again.
    std::lock_guard lock(repeated_warnings().mutex);
    repeated_warnings().seen.clear();
  }
  log_info("=== журнал открыт: {} ===", path.string());
}

std::optional<fs::path> log_file_path() {
  std::lock_guard lock(sink().mutex);
  return sink().path;
}

namespace {

// Under the sink's lock, so that no line can follow the last one.
void append_line(std::string_view level, std::string_view message, bool last) {
  std::string line = format_log_time(std::time(nullptr));
  line.reserve(line.size() + level.size() + message.size() + 8);
  line += " [";
  line += level;
  line += "] ";
  append_escaped(line, message);
  line += '\n';
  std::lock_guard lock(sink().mutex);
  if (!sink().path || sink().ended) return;
  sink().ended = last;
  const UniqueFd fd(::open(sink().path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  // One write per line: O_APPEND keeps lines of other processes whole.
  ssize_t ignored = ::write(fd.get(), line.data(), line.size());
  (void)ignored;
}

}  // namespace

void write_log_line(std::string_view level, std::string_view message) {
  append_line(level, message, false);
}

void log_last_line(const std::string& message) {
  append_line("INFO", message, true);
}

void log_info(const std::string& message) {
  write_log_line("INFO", message);
}
void log_warn(const std::string& message) {
  auto& table = repeated_warnings();
  std::vector<std::string> lines;  // written once the lock is let go
  {
    std::lock_guard lock(table.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (table.seen.size() >= kRepeatedWarningsKept) make_room(table, now, lines);
    auto [it, fresh] = table.seen.try_emplace(message, RepeatedWarnings::Seen{now, 0});
    if (!fresh && now - it->second.written < table.interval) {
      ++it->second.counted;
    } else {
      lines.push_back(counted_warning(message, it->second.counted));
      it->second = RepeatedWarnings::Seen{now, 0};
    }
  }
  for (const auto& line : lines) write_log_line("WARN", line);
}

void flush_repeated_warnings() {
  auto& table = repeated_warnings();
  std::vector<std::string> pending;
  {
    std::lock_guard lock(table.mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [message, seen] : table.seen) {
      if (seen.counted == 0) continue;
      pending.push_back(counted_warning(message, seen.counted));
      seen = RepeatedWarnings::Seen{now, 0};
    }
  }
  for (const auto& line : pending) write_log_line("WARN", line);
}

void set_warning_repeat_interval(std::chrono::steady_clock::duration interval) {
  auto& table = repeated_warnings();
  std::lock_guard lock(table.mutex);
  table.interval = interval;
}
void log_error(const std::string& message) {
  write_log_line("ERROR", message);
}

void write_client_log(std::string_view level, std::string_view label, std::string_view message) {
  const std::string text =
      fmt::format("console.{} [{}] {}", cut_page_text(level), label, cut_page_text(message));
  write_log_line(level == "error" ? "ERROR" : "WARN", text);
}

std::string page_address_for_log(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace tolm::base
