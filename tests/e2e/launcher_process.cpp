/*
 * Starts child programs with posix_spawn and tracks how they end. user_folders makes a private set
 * of XDG folders whose paths callers pass as environment overrides; spawn lays those over the
 * current environment and sends the child's stdout and stderr to one file. LauncherProcess keeps
 * the pid and caches the exit code once the child is reaped, so wait, running and the destructor
 * never reap it twice. eventually and run_command poll the same way, and run_command reports -1
 * when the command could not start or did not end within 60 s.
 */
#include "launcher_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// The current process's environment, which spawn copies before applying overrides.
extern char** environ;

namespace tolm::test {

std::map<std::string, std::string> user_folders(const std::filesystem::path& root) {
  std::map<std::string, std::string> env;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    const auto folder = root / name;
    std::filesystem::create_directories(folder);
    // Each folder is made 0700, which the XDG base directory spec requires of XDG_RUNTIME_DIR.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    env[name] = folder.string();
  }
  return env;
}

namespace {

pid_t spawn(const std::vector<std::string>& argv_in, const std::map<std::string, std::string>& env,
            const std::filesystem::path& output) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Entries without '=' are dropped.
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Overrides replace inherited values of the same name.
  for (const auto& [name, value] : env) merged[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers point into env_texts, so env_texts must outlive the posix_spawn call below.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  // A copy, because posix_spawn takes mutable char pointers.
  std::vector<std::string> argv_texts = argv_in;
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    // O_APPEND lets several starts share one output file without overwriting it; with an empty
    // path the child inherits this process's stdout and stderr.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

LauncherProcess::LauncherProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::filesystem::path& output) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, env, output);
}

LauncherProcess::~LauncherProcess() {
  // Once code_ is set the child has been reaped and its pid may belong to another process, so it
  // is killed only while unreaped.
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> LauncherProcess::wait(std::chrono::milliseconds timeout) {
  if (code_ || pid_ <= 0) return code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Like a shell: a child killed by SIGKILL (9) gives 128 + 9 = 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool LauncherProcess::running() {
  // A zero timeout makes a single WNOHANG check, which also caches the exit code if the child has
  // ended.
  return pid_ > 0 && !wait(std::chrono::milliseconds(0));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int run_command(const std::vector<std::string>& args) {
  LauncherProcess process(args.front(), {args.begin() + 1, args.end()}, {}, {});
  if (!process.started()) return -1;
  // On timeout this returns -1, and the destructor then kills the command.
  return process.wait(std::chrono::seconds(60)).value_or(-1);
}

}  // namespace tolm::test
