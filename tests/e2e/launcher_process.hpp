#pragma once
// The launcher as a child process, with its own folders and site.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/loopback_server.hpp"

namespace tolm::test {

// The user folders of one test run, all under `root`.
std::map<std::string, std::string> user_folders(const std::filesystem::path& root);

class LauncherProcess {
 public:
  // Starts `program` with `args` (after the program path) and the current
  // environment with `env` laid over it; output goes to `output`.
  LauncherProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  const std::filesystem::path& output);
  ~LauncherProcess();  // kills a process that still runs
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code once the process has ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs a command (argument vector, no shell); its exit code.
int run_command(const std::vector<std::string>& args);

}  // namespace tolm::test
