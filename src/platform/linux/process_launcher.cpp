#include "platform/process_launcher.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "platform/linux/wine_runner.hpp"

extern char** environ;

namespace tolm::platform {
namespace {

namespace fs = std::filesystem;

// A first prefix takes seconds, far longer on a loaded or slow machine; a
// set-up that hangs must still end with an error the player sees.
constexpr std::chrono::minutes kPrefixTimeLimit{5};

std::string error_text(int error) {
  return std::generic_category().message(error);
}

ExitStatus exit_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{static_cast<std::int32_t>(WEXITSTATUS(status))};
  return ExitStatus{};
}

// Wine's own lines of one start, read back from its log: where they begin and
// the log itself, which a rotation may rename meanwhile.
struct RunnerOutput {
  base::UniqueFd log;
  off_t from = 0;
};

// The lines Wine writes when it, not the program, ends a start ("wine: …",
// "wine client error:…") or something fails on its way ("…:err:…"); the last
// few, out of the first 64 KiB after the start's header.
std::string runner_messages_of(const RunnerOutput& output) {
  constexpr std::size_t kRead = std::size_t{64} * 1024;
  constexpr std::size_t kKept = 5;
  std::string text(kRead, '\0');
  const ssize_t got = ::pread(output.log.get(), text.data(), text.size(), output.from);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  std::vector<std::string_view> kept;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    if (line.starts_with("wine: ") || line.starts_with("wine client error") ||
        line.find(":err:") != std::string_view::npos) {
      kept.push_back(line);
    }
    start = end + 1;
  }
  if (kept.size() > kKept) kept.erase(kept.begin(), kept.end() - kKept);
  std::string out;
  for (const auto line : kept) {
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

class SpawnedProcess final : public ChildProcess {
 public:
  explicit SpawnedProcess(pid_t pid, std::optional<RunnerOutput> output = std::nullopt)
      : pid_(pid), output_(std::move(output)) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  std::string runner_messages() const override {
    return output_ && output_->log ? runner_messages_of(*output_) : std::string();
  }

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
  std::optional<RunnerOutput> output_;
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

// A process that ends while it is read has no arguments.
std::vector<std::string> read_cmdline(const fs::path& file) {
  const auto text = base::read_file(file);
  const std::string raw = text ? *text : std::string();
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

// Starts `program` with the argument vector in `working_dir`. Every
// descriptor of this process other than the standard streams is closed in the
// child: the launcher's sockets and files are none of the game's business.
// `output`, when given, takes the child's standard output and error.
std::expected<pid_t, StartFailure> spawn(const fs::path& program,
                                         const std::vector<std::string>& argv,
                                         const fs::path& working_dir,
                                         const std::vector<std::string>* environment, int output) {
  FileActions actions;
  int error = posix_spawn_file_actions_addchdir_np(&actions.actions, working_dir.c_str());
  if (!error && output >= 0) {
    error = posix_spawn_file_actions_adddup2(&actions.actions, output, STDOUT_FILENO);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions.actions, output, STDERR_FILENO);
  }
  if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
  if (error) return std::unexpected(StartFailure{error, error_text(error)});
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
  // A session of its own: Ctrl+C in the terminal the launcher was started
  // from, or closing that terminal, signals the launcher's process group and
  // session, and a game (and Wine) must outlive the launcher's end.
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  std::vector<char*> env_pointers;
  if (environment != nullptr) {
    env_pointers.reserve(environment->size() + 1);
    for (const auto& entry : *environment) env_pointers.push_back(const_cast<char*>(entry.c_str()));
    env_pointers.push_back(nullptr);
  }
  pid_t pid = 0;
  error = ::posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes,
                        pointers.data(), environment != nullptr ? env_pointers.data() : environ);
  if (error) return std::unexpected(StartFailure{error, error_text(error)});
  return pid;
}

// Wine's output: its log, or nowhere when the log cannot be opened, but never
// this program's own output.
class WineOutput {
 public:
  explicit WineOutput(std::string_view what) : fd_(wine::open_log(what)) {
    if (!fd_) fd_.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  int fd() const { return fd_.get(); }
  // For reading back what is written after this point: the same file opened
  // again to be read, wherever a rotation moves it.
  std::optional<RunnerOutput> reader() const {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    RunnerOutput out{base::UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC)),
                     ::lseek(fd_.get(), 0, SEEK_END)};
    if (!out.log || out.from < 0) return std::nullopt;
    return out;
  }

 private:
  base::UniqueFd fd_;
};

// A first start makes the prefix before the game runs, so that the game's own
// start is timed from the game and not from Wine's set-up. The set-up runs
// without a display; Wine's server of that set-up is waited for, so that the
// game gets a session of its own with the display. A caller that stops
// waiting leaves the set-up running for the next start; one set-up at a time.
class PrefixSetUp {
 public:
  // Ready once the prefix is; none while the set-up still runs. `waited_since`
  // is when the caller began to wait.
  Result<bool> step(const fs::path& runner, std::chrono::steady_clock::time_point waited_since) {
    const fs::path prefix = wine::prefix_dir();
    if (!process_) {
      if (wine::prefix_ready(prefix)) return true;
      TOLM_CHECK(start_boot(runner, prefix));
      return false;
    }
    auto status = process_->try_wait();
    if (!status) {
      process_.reset();
      return fail("ошибка ожидания подготовки префикса Wine: {}", status.error());
    }
    if (!*status) {
      if (std::chrono::steady_clock::now() - started_at_ <= kPrefixTimeLimit) return false;
      ::kill(static_cast<pid_t>(process_->pid()), SIGKILL);
      (void)process_->wait();
      process_.reset();
      return fail("подготовка префикса Wine в {} не закончилась за {} мин, подробности в {}",
                  prefix.string(),
                  std::chrono::duration_cast<std::chrono::minutes>(kPrefixTimeLimit).count(),
                  wine::log_file().string());
    }
    const auto code = (*status)->code;
    process_.reset();
    if (!waiting_for_server_) {
      if (code != 0) {
        return fail("не удалось подготовить префикс Wine в {} (код {}), подробности в {}",
                    prefix.string(), code ? std::to_string(*code) : std::string("?"),
                    wine::log_file().string());
      }
      if (start_server_wait(runner, prefix)) return false;
    }
    if (auto marked = wine::mark_prefix_ready(prefix); !marked) {
      return fail("не удалось отметить префикс Wine готовым: {}", marked.error());
    }
    // A set-up begun before this wait (by a start cancelled meanwhile) ran
    // unobserved for a while: only the time of this wait is known to be its own.
    const bool continued = started_at_ < waited_since;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                       std::max(started_at_, waited_since))
                             .count();
    base::log_info("wine: префикс подготовлен за {:.1f} с{}", seconds,
                   continued ? " (подготовка начата раньше)" : "");
    return true;
  }

 private:
  Status start_boot(const fs::path& runner, const fs::path& prefix) {
    std::error_code ignored;
    fs::create_directories(prefix.parent_path(), ignored);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("не удалось создать папку префикса Wine {}: {}", prefix.string(),
                  error_text(errno));
    }
    base::log_info("wine: подготовка префикса {} ({})", prefix.string(), runner.string());
    started_at_ = std::chrono::steady_clock::now();
    waiting_for_server_ = false;
    const auto environment = wine::environment(prefix, true);
    WineOutput output("wineboot --init");
    auto spawned =
        spawn(runner, {runner.string(), "wineboot", "--init"}, prefix, &environment, output.fd());
    if (!spawned) {
      return fail("не удалось запустить Wine ({}) для подготовки префикса: {}", runner.string(),
                  spawned.error().text);
    }
    process_.emplace(*spawned);
    return {};
  }

  // The session of the set-up ends a few seconds after its last program;
  // false when there is no server program to wait with.
  bool start_server_wait(const fs::path& runner, const fs::path& prefix) {
    const auto server = wine::find_server(runner);
    if (!server) return false;
    const auto environment = wine::environment(prefix, true);
    WineOutput output("wineserver -w");
    auto spawned = spawn(*server, {server->string(), "-w"}, prefix, &environment, output.fd());
    if (!spawned) return false;
    process_.emplace(*spawned);
    waiting_for_server_ = true;
    return true;
  }

  std::optional<SpawnedProcess> process_;
  bool waiting_for_server_ = false;
  std::chrono::steady_clock::time_point started_at_;
};

Status prepare_wine_prefix(const fs::path& runner, const std::function<bool()>& stop) {
  static std::mutex mutex;
  static PrefixSetUp set_up;
  const auto waited_since = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(mutex);
      TOLM_TRY(ready, set_up.step(runner, waited_since));
      if (*ready) return {};
    }
    if (stop && stop()) return cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class SystemProcessLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<ChildProcess>, StartFailure> start(
      const fs::path& program, const std::vector<std::string>& argv,
      const fs::path& working_dir) override {
    // The child resolves a relative path after changing its folder.
    std::error_code error;
    const fs::path absolute = fs::absolute(program, error);
    if (error) return std::unexpected(StartFailure{error.value(), error.message()});
    if (!wine::is_windows_program(absolute)) {
      TOLM_TRY(pid, spawn(absolute, argv, working_dir, nullptr, -1));
      return std::make_unique<SpawnedProcess>(*pid);
    }
    auto runner = wine::find_runner(absolute);
    if (!runner) return std::unexpected(StartFailure{ENOENT, runner.error()});
    if (auto prepared = prepare_wine_prefix(*runner, nullptr); !prepared) {
      return std::unexpected(StartFailure{EIO, prepared.error()});
    }
    // Wine takes the program's Unix path and makes the Windows command line of
    // the arguments after it, so the program sees the same argument vector.
    std::vector<std::string> wine_argv{runner->string(), absolute.string()};
    if (!argv.empty()) wine_argv.insert(wine_argv.end(), argv.begin() + 1, argv.end());
    const auto environment = wine::environment(wine::prefix_dir(), false);
    WineOutput output(absolute.string());
    auto reader = output.reader();
    TOLM_TRY(pid, spawn(*runner, wine_argv, working_dir, &environment, output.fd()));
    return std::make_unique<SpawnedProcess>(*pid, std::move(reader));
  }

  bool needs_preparation(const fs::path& program) override {
    std::error_code error;
    const fs::path absolute = fs::absolute(program, error);
    return !error && wine::is_windows_program(absolute) && wine::find_runner(absolute) &&
           !wine::prefix_ready(wine::prefix_dir());
  }

  Status prepare(const fs::path& program, const std::function<bool()>& stop) override {
    std::error_code error;
    const fs::path absolute = fs::absolute(program, error);
    if (error) return fail(error.message());
    if (!wine::is_windows_program(absolute)) return {};
    TOLM_TRY(runner, wine::find_runner(absolute));
    return prepare_wine_prefix(*runner, stop);
  }

  std::int64_t start_elevated(const fs::path&, const std::string&, const fs::path&) override {
    // No program here ever needs elevation to start; 5 is the access-denied answer.
    return 5;
  }

  Result<std::vector<RunningProcess>> find_processes(std::string_view name) override {
    return find_processes_in("/proc", name);
  }
};

}  // namespace

Result<std::vector<RunningProcess>> find_processes_in(const fs::path& table,
                                                      std::string_view name) {
  std::error_code error;
  fs::directory_iterator it(table, error);
  if (error) return std::unexpected(error.message());
  std::vector<RunningProcess> out;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string pid_text = it->path().filename().string();
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));
    std::error_code link_error;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_error);
    if (!link_error) {
      if (exe.filename() == name) {
        out.push_back(RunningProcess{pid, exe});
        continue;
      }
      // A script run through its interpreter, or a Windows program run by
      // Wine (which shows the program's Unix or "Z:\..." path as its first
      // argument): the named file is the program.
      const auto args = read_cmdline(it->path() / "cmdline");
      for (std::size_t i = 0; i < args.size() && i < 3; ++i) {
        const auto arg = wine::unix_path_of(args[i]);
        if (arg && arg->filename() == name) {
          out.push_back(RunningProcess{pid, *arg});
          break;
        }
      }
      continue;
    }
    // An ended process not yet collected, or a kernel thread: no program.
    if (link_error != std::errc::permission_denied) continue;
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

ProcessLauncher& system_process_launcher() {
  static SystemProcessLauncher launcher;
  return launcher;
}

}  // namespace tolm::platform
