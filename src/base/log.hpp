#pragma once
// The program's one plain-text log, "launcher.log": each line is appended by
// opening the file, writing the line and closing it, so no line is lost on a
// crash. Lines written before init_log are dropped.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolm::base {

inline constexpr std::uintmax_t kLogRotateBytes = 5'242'880;
inline constexpr std::chrono::minutes kWarningRepeatInterval{5};

// Creates the folder, moves a log over kLogRotateBytes to "launcher.old.log",
// stores the path and writes the opening line. Never fails.
void init_log(const std::filesystem::path& folder);

// Appends "{time} [{level}] {message}\n". Line breaks inside the message
// (LF, CR, VT, FF, U+0085, U+2028, U+2029) and the backslash are written as
// escapes ("\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029", "\\"), so
// that no text can forge a line of its own or pass for an escape.
void write_log_line(std::string_view level, std::string_view message);

void log_info(const std::string& message);
// A warning repeated word for word within kWarningRepeatInterval of its last
// line is only counted; the next one after that interval is written with the
// count, so a periodic failure does not bury the rest of the log.
void log_warn(const std::string& message);
void log_error(const std::string& message);
// Writes the program's last INFO line: what threads still ending write after
// it is dropped, so a log that ends with it ended as the program chose.
void log_last_line(const std::string& message);
// Writes every warning counted since its last line, with its count: on quit,
// so no count is lost with the process.
void flush_repeated_warnings();

template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  log_info(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
  log_warn(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
  log_error(fmt::format(f, std::forward<Args>(args)...));
}

// Tests only: another interval for repeated warnings.
void set_warning_repeat_interval(std::chrono::steady_clock::duration interval);

// The stored log path, if init_log has run.
std::optional<std::filesystem::path> log_file_path();

// The time text of a line: local wall-clock time, or UTC when the offset
// cannot be determined. Exposed for tests.
std::string format_log_time(std::time_t when);

// A page console message as the client_log command writes it: the page's
// level and message each cut to 4000 code points plus "…", written
// "console.{level} [{label}] {message}"; the line is ERROR for exactly
// "error", else WARN.
void write_client_log(std::string_view level, std::string_view label, std::string_view message);

// A page's address as the log shows it: without query and fragment, where
// sign-in tokens travel.
std::string page_address_for_log(std::string_view url);

}  // namespace tolm::base
