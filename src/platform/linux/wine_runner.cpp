/*
 * Finds the Wine runner and its server program. Keeps a private prefix whose complete preparation
 * is recorded by a marker file. Opens Wine's log with size-based rotation. Builds a Wine child's
 * environment from this process's own: Environment copies environ, replaces or removes entries by
 * name, then hands the list out. Maps the paths Wine shows back to Unix paths.
 */
#include "platform/linux/wine_runner.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace tolm::platform::wine {
namespace {

namespace fs = std::filesystem;

// Written once the prefix has been prepared completely; a prefix without it is
// prepared again (a start interrupted while preparing leaves none).
constexpr const char* kReadyMarker = ".launcher-prefix-ready";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty count alike, so an empty PATH falls back to the default list.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool is_executable_file(const fs::path& path) {
  return base::is_file(path) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_path(std::string_view name) {
  const std::string dirs = variable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  // The <= lets the segment after the last colon be read; e.g. "/usr/bin::/bin" yields "/usr/bin",
  // then an empty piece that is skipped, then "/bin".
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = std::string_view(dirs).substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // never the current folder by accident
    const fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) {
      std::error_code error;
      const fs::path absolute = fs::absolute(candidate, error);
      return error ? candidate : absolute;
    }
  }
  return std::nullopt;
}

bool names_utf8(std::string_view locale) {
  const std::string lower = base::ascii_lower(locale);
  // Matches both spellings regardless of case, so "ru_RU.UTF-8" and "C.utf8" both count.
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

class Environment {
 public:
  Environment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      entries_.emplace_back(*entry);
    }
  }
  void set(std::string_view name, std::string_view value) {
    const std::string prefix = std::string(name) + "=";
    // The "=" in the prefix keeps set("WINE", …) from removing WINEPREFIX; every old entry of the
    // name goes, so the variable appears once, at the end.
    std::erase_if(entries_, [&](const std::string& e) { return e.starts_with(prefix); });
    entries_.push_back(prefix + std::string(value));
  }
  void unset(std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    std::erase_if(entries_, [&](const std::string& e) { return e.starts_with(prefix); });
  }
  // Moves the list out, so it belongs as the last call on the object.
  std::vector<std::string> take() { return std::move(entries_); }

 private:
  std::vector<std::string> entries_;
};

}  // namespace

bool is_windows_program(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  char header[2] = {};
  // A file shorter than two bytes, or unreadable, gives false.
  return in.read(header, 2) && header[0] == 'M' && header[1] == 'Z';
}

Result<fs::path> find_runner(const fs::path& program) {
  if (const auto named = variable(kRunnerVariable)) {
    std::optional<fs::path> runner;
    // A value containing a slash is taken as a path and made absolute; a bare name is looked up on
    // PATH.
    if (named->find('/') != std::string::npos) {
      std::error_code error;
      if (is_executable_file(*named)) runner = fs::absolute(*named, error);
      if (error) runner.reset();
    } else {
      runner = search_path(*named);
    }
    // When the variable is set but unusable, the search does not fall back to wine or wine64.
    if (runner) return *runner;
    return fail("программа запуска Wine из переменной {} не найдена или не исполняемая: {}",
                kRunnerVariable, *named);
  }
  // wine is taken before wine64 when both are on PATH.
  for (const char* name : {"wine", "wine64"}) {
    if (auto runner = search_path(name)) return *runner;
  }
  return fail(
      "{} — программа Windows, для её запуска нужен Wine, но он не найден. Установите пакет "
      "Debian «wine» (sudo apt install wine) или укажите программу запуска в переменной {}",
      program.filename().string(), kRunnerVariable);
}

std::optional<fs::path> find_server(const fs::path& runner) {
  const fs::path beside = runner.parent_path() / "wineserver";
  // The server next to the runner comes first, so a runner outside PATH still finds one.
  if (is_executable_file(beside)) return beside;
  return search_path("wineserver");
}

fs::path prefix_dir() {
  return base::app_data_dir() / "wine";
}

bool prefix_ready(const fs::path& prefix) {
  return base::is_file(prefix / kReadyMarker);
}

// An empty marker written with mode 0600; prefix_ready only checks that it exists as a file.
Status mark_prefix_ready(const fs::path& prefix) {
  return base::write_file_atomic(prefix / kReadyMarker, "", 0600);
}

fs::path log_file() {
  const auto launcher_log = base::log_file_path();
  return (launcher_log ? launcher_log->parent_path() : base::app_log_dir()) / "wine.log";
}

base::UniqueFd open_log(std::string_view what) {
  const fs::path path = log_file();
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  const auto size = fs::file_size(path, ignored);
  // A missing log makes file_size fail and skips rotation; the rename replaces any existing
  // wine.old.log.
  if (!ignored && size > base::kLogRotateBytes) {
    fs::rename(path, path.parent_path() / "wine.old.log", ignored);
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  // When the file cannot be opened, the invalid descriptor is returned as is.
  if (!fd) return fd;
  const std::string line =
      fmt::format("--- {} {}\n", base::format_log_time(std::time(nullptr)), what);
  (void)!::write(fd.get(), line.data(), line.size());
  return fd;
}

std::vector<std::string> environment(const fs::path& prefix, bool preparing) {
  Environment env;
  env.set("WINEPREFIX", prefix.string());
  // Without a choice of the user's, Wine's "fixme" lines would fill the log.
  if (!variable("WINEDEBUG")) env.set("WINEDEBUG", "fixme-all");
  std::string overrides = "winemenubuilder.exe=d";
  // The .NET and HTML runtimes would otherwise be offered for download in a
  // dialog while the prefix is made; a game that needs them gets the offer
  // when it first uses them.
  if (preparing) overrides += ";mscoree,mshtml=";
  // The user's overrides come last, e.g. "winemenubuilder.exe=d;mscoree,mshtml=;<own>" while
  // preparing.
  if (const auto own = variable("WINEDLLOVERRIDES")) overrides += ";" + *own;
  env.set("WINEDLLOVERRIDES", overrides);
  // Without a display Wine's own window about updating its configuration
  // stays away while the prefix is made.
  if (preparing) {
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
  }
  // Wine reads arguments in the locale's character set; the ticket's are UTF-8.
  const auto all = variable("LC_ALL");
  // LC_ALL takes precedence over LC_CTYPE, which takes precedence over LANG, as in the C library's
  // locale lookup.
  const auto ctype = all ? all : variable("LC_CTYPE") ? variable("LC_CTYPE") : variable("LANG");
  // A non-UTF-8 LC_ALL is replaced itself, since it would override LC_CTYPE; e.g. with only LANG=C
  // set, LC_CTYPE becomes C.UTF-8.
  if (!ctype || !names_utf8(*ctype)) env.set(all ? "LC_ALL" : "LC_CTYPE", "C.UTF-8");
  return env.take();
}

std::optional<fs::path> unix_path_of(std::string_view shown) {
  if (shown.starts_with('/')) return fs::path(shown);
  if (shown.size() >= 3 && (shown[0] == 'Z' || shown[0] == 'z') && shown[1] == ':' &&
      shown[2] == '\\') {
    // Drops the drive letter and colon, so "Z:\home\a.exe" becomes "/home/a.exe"; other drive
    // letters give none.
    std::string path(shown.substr(2));
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return fs::path(path);
  }
  return std::nullopt;
}

}  // namespace tolm::platform::wine
