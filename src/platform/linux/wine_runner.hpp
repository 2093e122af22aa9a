#pragma once
// Windows programs (the game client is one) run here through Wine: the runner
// is `wine` or `wine64` on PATH, or the program TOLM_WINE names, and every run
// uses a Wine prefix of the launcher's own under its data folder, never the
// user's ~/.wine. Wine's output goes to "wine.log" beside the launcher's log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tolm::platform::wine {

inline constexpr const char* kRunnerVariable = "TOLM_WINE";

// A file that starts with the "MZ" header of a Windows executable.
bool is_windows_program(const std::filesystem::path& program);

// The runner's absolute path; the error is the Russian text for the player.
Result<std::filesystem::path> find_runner(const std::filesystem::path& program);

// Wine's server program beside the runner, else on PATH.
std::optional<std::filesystem::path> find_server(const std::filesystem::path& runner);

// The launcher's own prefix, and whether it has been prepared completely.
std::filesystem::path prefix_dir();
bool prefix_ready(const std::filesystem::path& prefix);
Status mark_prefix_ready(const std::filesystem::path& prefix);

// "wine.log" beside the launcher's log.
std::filesystem::path log_file();
// Opens the log for appending (moved to "wine.old.log" when it grew too big)
// and writes a line naming what starts; none when it cannot be opened.
base::UniqueFd open_log(std::string_view what);

// The environment of a run: this process's, with the prefix set, the desktop
// menu builder off (the private prefix must not add entries to the user's
// menus), a UTF-8 character set so arguments arrive unchanged, and when
// `preparing`, the runtime install prompts off so no dialog blocks the first
// start, and no display, so Wine shows no window of its own.
std::vector<std::string> environment(const std::filesystem::path& prefix, bool preparing);

// A path a Wine process shows in its command line: a Unix path as it is, or
// a "Z:\..." path turned back into the Unix one. None for anything else.
std::optional<std::filesystem::path> unix_path_of(std::string_view shown);

}  // namespace tolm::platform::wine
