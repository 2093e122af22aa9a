/*
 * Starts the game client from a game folder and follows it until it exits. A command line is split
 * into an argument vector by quote and backslash rules; start_client runs the client program
 * directly, or asks the launcher for an elevated start when a direct start reports that elevation
 * is required. A direct child is polled through an early-exit window, then marked as playing and
 * waited for. An elevated one has no handle and is found by its folder in the process list until
 * it is gone. Both end in on_client_exited, which counts the client down and sets its phase to
 * ready or to error only when the last run ends.
 */
#include "launcher/client_process.hpp"

#include <clocale>
#include <cwctype>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <locale.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The rules after the program name: blanks split outside quotes; 2n
// backslashes before a quote give n and the quote toggles quoting, 2n+1 give
// n and a literal quote; a quote right after a closing quote is literal.
std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size()) break;
    std::string arg;
    // Counts one run of quote characters; between runs it is 0 (outside quotes) or 1 (inside).
    int quotes = 0;  // 1 inside quotes
    while (i < text.size()) {
      const char c = text[i];
      if (is_blank(c) && quotes == 0) break;
      if (c == '\\') {
        std::size_t count = 0;
        // Backslashes not followed by a quote are literal, so "C:\dir\x" keeps all of them.
        while (i < text.size() && text[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < text.size() && text[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to the branch below.
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        ++quotes;
        ++i;
        while (i < text.size() && text[i] == '"') {
          if (++quotes == 3) {
            arg += '"';
            quotes = 0;
          }
          ++i;
        }
        // A run bringing the count to 2 closes the quoting: either an open and a close with
        // nothing between, or a single quote while inside. A third quote in the run adds a literal
        // quote. For example, "a""b" gives a"b.
        if (quotes == 2) quotes = 0;
        continue;
      }
      arg += c;
      ++i;
    }
    // An argument is pushed even when empty, so a lone pair of quotes gives one empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

std::string exit_code_text(const platform::ExitStatus& status) {
  return status.code ? std::to_string(*status.code) : std::string("?");
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view command_line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string program;
  // A quoted program name runs to the next quote with no escapes, and an unclosed quote takes the
  // rest; otherwise the name ends at the first blank.
  if (!command_line.empty() && command_line[0] == '"') {
    i = 1;
    while (i < command_line.size() && command_line[i] != '"') program += command_line[i++];
    if (i < command_line.size()) ++i;
  } else {
    while (i < command_line.size() && !is_blank(command_line[i])) program += command_line[i++];
  }
  out.push_back(std::move(program));
  for (auto& arg : split_arguments(command_line.substr(i))) out.push_back(std::move(arg));
  return out;
}

Result<StartedClient> start_client(const fs::path& game_dir, const std::string& args,
                                   platform::ProcessLauncher& launcher) {
  const fs::path program = game_dir / kClientProgram;
  std::error_code error;
  if (!fs::is_regular_file(program, error)) {
    return std::unexpected(fmt::format("Не найден TolmClient.exe в папке {}", game_dir.string()));
  }
  // The command line is the quoted program path and then `args` untouched;
  // the program gets it as the argument vector the system would make of it.
  std::vector<std::string> argv{program.string()};
  // Blank args add nothing; argv[0] is always the program path.
  if (!base::trim_unicode(args).empty()) {
    for (auto& arg : split_arguments(args)) argv.push_back(std::move(arg));
  }
  auto started = launcher.start(program, argv, game_dir);
  if (started) return StartedClient{DirectClient{std::move(*started)}};
  if (started.error().code == platform::kErrorElevationRequired) {
    // The elevated start receives the raw args text, not the split vector, and a result above 32
    // counts as started.
    const std::int64_t result = launcher.start_elevated(program, args, game_dir);
    if (result > 32) return StartedClient{ElevatedClient{}};
    return std::unexpected(fmt::format(
        "Клиент требует прав администратора, но не удалось запустить его через UAC (код {})",
        result));
  }
  return std::unexpected(fmt::format("Не удалось запустить клиент: {}", started.error().text));
}

void count_running_client(LauncherState& state, const std::string& client_key) {
  with_client(state, client_key, [](ClientRecord& record) {
    // The count saturates instead of wrapping past UINT32_MAX.
    if (record.running_count != UINT32_MAX) ++record.running_count;
  });
}

void watch_client_exit(LauncherState& state, const ClientWatchServices& services,
                       const std::string& client_key, std::optional<std::uint64_t> presence,
                       std::shared_ptr<platform::ChildProcess> process) {
  base::Clock& clock = *services.clock;
  const auto started = clock.now();
  const std::uint32_t pid = process->pid();
  // The child is polled every kWatchPoll until kEarlyExitWindow whole seconds have passed; elapsed
  // time is truncated to seconds, so the window closes at its first full second.
  for (;;) {
    auto status = process->try_wait();
    // A failing poll ends the watch at once with that error as the client's error.
    if (!status) {
      on_client_exited(state, services, client_key, presence,
                       fmt::format("Ошибка ожидания клиента: {}", status.error()));
      return;
    }
    if (*status) {
      const std::string code = exit_code_text(**status);
      // Wine may have ended the start itself: its own words go to the log.
      const std::string runner = process->runner_messages();
      base::log_error("play: клиент завершился сразу после запуска (код {}), pid {}{}", code, pid,
                      runner.empty() ? "" : "; Wine: " + runner);
      on_client_exited(
          state, services, client_key, presence,
          fmt::format("Клиент завершился сразу после запуска (код {}), pid {}", code, pid));
      return;
    }
    const auto whole_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started);
    if (whole_seconds >= kEarlyExitWindow) break;
    clock.sleep_for(kWatchPoll);
  }
  // After the window the exit code is no longer looked at: any later exit leaves the client ready
  // with no error.
  set_client_phase(state, client_key, ClientPhase::kPlaying, std::nullopt);
  (void)process->wait();
  base::log_info("play: игровой клиент завершён");
  on_client_exited(state, services, client_key, presence, std::nullopt);
}

void watch_elevated_client(LauncherState& state, const ClientWatchServices& services,
                           const std::string& client_key, std::optional<std::uint64_t> presence,
                           const fs::path& game_dir) {
  count_running_client(state, client_key);
  // With no process handle, the client is counted here and is taken as gone as soon as no process
  // runs from its folder. A failing process listing also reads as gone.
  services.clock->sleep_for(kElevatedFirstQuery);
  while (game_client_running(game_dir, *services.launcher)) {
    services.clock->sleep_for(kElevatedQueryInterval);
  }
  base::log_info("play: elevated клиент завершён (/proc)");
  on_client_exited(state, services, client_key, presence, std::nullopt);
}

void on_client_exited(LauncherState& state, const ClientWatchServices& services,
                      const std::string& client_key, std::optional<std::uint64_t> presence,
                      std::optional<std::string> error) {
  if (services.presence_pop) services.presence_pop(presence);
  with_new_or_known_client(state, client_key, [&error](ClientRecord& record) {
    // The count floors at 0. While other runs remain (n above 1) the phase and error are left as
    // they are, and only the last run sets ready, or error when there is a text.
    const std::uint32_t n = record.running_count;
    record.running_count = n == 0 ? 0 : n - 1;
    if (n > 1) return;
    record.phase = error ? ClientPhase::kError : ClientPhase::kReady;
    record.error = std::move(error);
  });
}

std::string process_path_text(const fs::path& path) {
  const std::string valid = base::to_valid_utf8(path.string());
  std::string_view text = valid;
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.remove_suffix(1);
  // For example, "\"/Games/Tolm/\"" becomes "/games/tolm": quotes and trailing separators are
  // dropped and code points lowered, so compared folders match regardless of these differences.
  return base::to_lower_code_points(text);
}

std::optional<std::uint32_t> game_client_running(const fs::path& game_dir,
                                                 platform::ProcessLauncher& launcher) {
  auto rows = launcher.find_processes(kClientProgram);
  // A failing listing reads as no client running.
  if (!rows) return std::nullopt;
  const std::string target = process_path_text(game_dir);
  // The system names a process by its real path, so a folder reached through
  // a link is compared by its real path too.
  std::error_code error;
  const fs::path real = fs::weakly_canonical(game_dir, error);
  // When the real path cannot be worked out, the folder is compared only as given.
  const std::string real_target = error ? target : process_path_text(real);
  for (const auto& row : *rows) {
    // A client whose executable path cannot be read is taken as running from this folder.
    if (!row.executable) {
      base::log_warn(
          "game_client_running: TolmClient.exe (pid {}) запущен, путь недоступен — считаем занятым",
          row.pid);
      return row.pid;
    }
    if (!row.executable->has_parent_path()) continue;
    const std::string folder = process_path_text(row.executable->parent_path());
    if (folder == target || folder == real_target) {
      base::log_info("game_client_running: TolmClient.exe запущен из {} (pid {})",
                     game_dir.string(), row.pid);
      return row.pid;
    }
  }
  return std::nullopt;
}

}  // namespace tolm::launcher
