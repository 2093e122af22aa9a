#pragma once
// Starting the game client of a game folder, watching it until it ends, and
// asking whether a game client runs from a folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "launcher/launcher_state.hpp"
#include "platform/process_launcher.hpp"

namespace tolm::launcher {

inline constexpr const char* kClientProgram = "TolmClient.exe";
inline constexpr std::chrono::milliseconds kWatchPoll{100};
inline constexpr std::chrono::seconds kEarlyExitWindow{10};
inline constexpr std::chrono::seconds kElevatedFirstQuery{3};
inline constexpr std::chrono::seconds kElevatedQueryInterval{5};

// What the watchers need beyond the state: where processes come from, time,
// and the presence entry of the client that ended.
struct ClientWatchServices {
  platform::ProcessLauncher* launcher = &platform::system_process_launcher();
  base::Clock* clock = &base::real_clock();
  std::function<void(std::optional<std::uint64_t>)> presence_pop;
};

struct DirectClient {
  std::unique_ptr<platform::ChildProcess> process;
};
struct ElevatedClient {};
using StartedClient = std::variant<DirectClient, ElevatedClient>;

// The arguments a Windows program would get from its command line, split as
// the system's command-line reader splits them (the first one by the program
// name rules, the rest by the backslash and quote rules).
std::vector<std::string> split_command_line(std::string_view command_line);

// Starts TolmClient.exe in the folder with `args` as its command line after
// the program's path.
Result<StartedClient> start_client(
    const std::filesystem::path& game_dir, const std::string& args,
    platform::ProcessLauncher& launcher = platform::system_process_launcher());

// One more game client of this record runs (an unknown key is left alone);
// on_client_exited counts it off.
void count_running_client(LauncherState& state, const std::string& client_key);

// Blocks until the process ends; the caller runs it on a thread of its own.
void watch_client_exit(LauncherState& state, const ClientWatchServices& services,
                       const std::string& client_key, std::optional<std::uint64_t> presence,
                       std::shared_ptr<platform::ChildProcess> process);
void watch_elevated_client(LauncherState& state, const ClientWatchServices& services,
                           const std::string& client_key, std::optional<std::uint64_t> presence,
                           const std::filesystem::path& game_dir);
void on_client_exited(LauncherState& state, const ClientWatchServices& services,
                      const std::string& client_key, std::optional<std::uint64_t> presence,
                      std::optional<std::string> error);

// The process id of a game client running from the folder, or none.
std::optional<std::uint32_t> game_client_running(
    const std::filesystem::path& game_dir,
    platform::ProcessLauncher& launcher = platform::system_process_launcher());
std::string process_path_text(const std::filesystem::path& path);

}  // namespace tolm::launcher
