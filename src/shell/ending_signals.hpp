#pragma once
// The signals that end the program: a logout (SIGTERM), a closed terminal
// (SIGHUP), Ctrl+C (SIGINT). The first one is written to the log at once and
// handed to the event loop, which ends the program as the tray's "Выход"
// does. A second one, while that end has not come, ends the process from the
// handler itself, whatever the loop is doing: a loop held by a stalled bus
// or a wedged call cannot keep the program alive.
#include <filesystem>

#include "base/result.hpp"

namespace tolm::shell {

// Installs the handlers; their lines go to `log_file`, in the log's own form.
// The answer is a descriptor that turns readable at the first ending signal:
// the event loop watches it and ends the program. Once, at start.
Result<int> install_ending_signals(const std::filesystem::path& log_file);

// What the handler writes as the time of a line: local time with the UTC
// offset the program started with, as "YYYY-MM-DD HH:MM:SS" into `out`
// (20 bytes with its end). Exposed for tests.
void format_signal_time(long long unix_seconds, long utc_offset, char* out);

}  // namespace tolm::shell
