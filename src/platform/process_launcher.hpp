#pragma once
// Starting the game client and asking about running processes. A start takes
// an argument vector and never goes through a shell, so no argument can turn
// into a command of its own.
//
// Linux: posix_spawn with the working folder set in the child, in a session of
// its own (so that the launcher's terminal and its end do not end the game),
// and none of this process's descriptors beyond the standard streams; a
// Windows program runs through Wine (platform/linux/wine_runner.hpp). The
// process table is /proc.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::platform {

// How a process ended: its exit code, or none when the status carries no code
// (ended by a signal).
struct ExitStatus {
  std::optional<std::int32_t> code;
};

// A started process, owned by whoever watches it; dropping it never kills the
// process.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Without waiting: none while the process runs. Errors are system texts.
  virtual Result<std::optional<ExitStatus>> try_wait() = 0;
  // Until the process ends.
  virtual Result<ExitStatus> wait() = 0;
  // What the runner of a Windows program (Wine) said about this start that
  // can explain an early end; empty when nothing.
  virtual std::string runner_messages() const { return {}; }
};

// The system refused the start because the program needs elevated rights.
inline constexpr int kErrorElevationRequired = 740;

struct StartFailure {
  int code = 0;      // the system's error code
  std::string text;  // the system's description
};

// One running process of the queried name; the executable is absent when the
// system does not tell it (another user's process).
struct RunningProcess {
  std::uint32_t pid = 0;
  std::optional<std::filesystem::path> executable;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // `argv[0]` is what the program sees as its own name; a Windows program run
  // through Wine sees its Windows path there instead.
  virtual std::expected<std::unique_ptr<ChildProcess>, StartFailure> start(
      const std::filesystem::path& program, const std::vector<std::string>& argv,
      const std::filesystem::path& working_dir) = 0;
  // Whether a start of `program` first makes something ready that takes long
  // (the Wine prefix of a Windows program's first start).
  virtual bool needs_preparation(const std::filesystem::path& /*program*/) { return false; }
  // Makes it ready, as start would; once `stop` answers true it ends with a
  // cancel and leaves the work to go on for the next start.
  virtual Status prepare(const std::filesystem::path& /*program*/,
                         const std::function<bool()>& /*stop*/) {
    return {};
  }
  // The start through the elevation prompt; answers like the system call it
  // stands for: a value above 32 means started.
  virtual std::int64_t start_elevated(const std::filesystem::path& program,
                                      const std::string& parameters,
                                      const std::filesystem::path& working_dir) = 0;
  // Running processes whose executable is called `name`, in the system's order.
  virtual Result<std::vector<RunningProcess>> find_processes(std::string_view name) = 0;
};

// This machine's launcher.
ProcessLauncher& system_process_launcher();

// What its find_processes answers of the process table at `table` (the
// system's is /proc).
Result<std::vector<RunningProcess>> find_processes_in(const std::filesystem::path& table,
                                                      std::string_view name);

}  // namespace tolm::platform
