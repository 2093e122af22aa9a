#include "platform/process_launcher.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolm::platform {
namespace {

namespace fs = std::filesystem;

std::string error_text(int error) {
  return std::generic_category().message(error);
}

ExitStatus exit_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{static_cast<std::int32_t>(WEXITSTATUS(status))};
  return ExitStatus{};
}

class SpawnedProcess final : public ChildProcess {
 public:
  explicit SpawnedProcess(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  Result<std::optional<ExitStatus>> try_wait() override {
    if (ended_) return std::optional<ExitStatus>(*ended_);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(error_text(errno));
    if (got == 0) return std::optional<ExitStatus>();
    ended_ = exit_status(status);
    return std::optional<ExitStatus>(*ended_);
  }

  Result<ExitStatus> wait() override {
    if (ended_) return *ended_;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(error_text(errno));
    ended_ = exit_status(status);
    return *ended_;
  }

 private:
  pid_t pid_;
  std::optional<ExitStatus> ended_;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::vector<std::string> read_cmdline(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    const auto end = raw.find('\0', start);
    out.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class SystemProcessLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<ChildProcess>, StartFailure> start(
      const fs::path& program, const std::vector<std::string>& argv,
      const fs::path& working_dir) override {
    FileActions actions;
    if (int error = posix_spawn_file_actions_addchdir_np(&actions.actions, working_dir.c_str())) {
      return std::unexpected(StartFailure{error, error_text(error)});
    }
    // The game gets default signal handling whatever this program ignores.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    posix_spawnattr_setflags(&attributes.attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (int error = ::posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes,
                                  pointers.data(), environ)) {
      return std::unexpected(StartFailure{error, error_text(error)});
    }
    return std::make_unique<SpawnedProcess>(pid);
  }

  std::int64_t start_elevated(const fs::path&, const std::string&, const fs::path&) override {
    // No program here ever needs elevation to start; 5 is the access-denied answer.
    return 5;
  }

  Result<std::vector<RunningProcess>> find_processes(std::string_view name) override {
    std::error_code error;
    fs::directory_iterator it("/proc", error);
    if (error) return std::unexpected(error.message());
    std::vector<RunningProcess> out;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      const std::string pid_text = it->path().filename().string();
      if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));
      std::error_code link_error;
      const fs::path exe = fs::read_symlink(it->path() / "exe", link_error);
      if (!link_error) {
        if (exe.filename() == name) {
          out.push_back(RunningProcess{pid, exe});
          continue;
        }
        // A script run through its interpreter: the script is the program.
        const auto args = read_cmdline(it->path() / "cmdline");
        for (std::size_t i = 1; i < args.size() && i < 3; ++i) {
          const fs::path arg(args[i]);
          if (arg.is_absolute() && arg.filename() == name) {
            out.push_back(RunningProcess{pid, arg});
            break;
          }
        }
        continue;
      }
      // Another user's process: only its short name is known.
      std::ifstream comm(it->path() / "comm");
      std::string short_name;
      std::getline(comm, short_name);
      if (!short_name.empty() && std::string_view(name).substr(0, 15) == short_name) {
        out.push_back(RunningProcess{pid, std::nullopt});
      }
    }
    return out;
  }
};

}  // namespace

ProcessLauncher& system_process_launcher() {
  static SystemProcessLauncher launcher;
  return launcher;
}

}  // namespace tolm::platform
