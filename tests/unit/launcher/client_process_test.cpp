// Game client start and watch: the command-line split table, the start with
// its elevation branch over a fake launcher, the watch over a fake process and
// a manual clock, a real start and /proc lookup with a copied program, and a
// Windows program started through a recording stand-in for Wine.
#include "launcher/client_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;
using platform::ExitStatus;

class FakeProcess final : public platform::ChildProcess {
 public:
  // Ends at the given poll with the status; never within the window when none.
  FakeProcess(std::uint32_t pid, std::optional<int> end_at_poll, ExitStatus status,
              std::function<void()> on_wait = {})
      : pid_(pid), end_at_(end_at_poll), status_(status), on_wait_(std::move(on_wait)) {}
  std::uint32_t pid() const override { return pid_; }
  // fail_ is checked before counting, so a failing process never advances polls_. With end_at_poll
  // 20, calls one to nineteen return an empty optional and the twentieth returns the status.
  // Without end_at_poll it stays empty on every poll.
  Result<std::optional<ExitStatus>> try_wait() override {
    if (fail_) return std::unexpected(std::string("boom"));
    if (end_at_ && ++polls_ >= *end_at_) return std::optional<ExitStatus>(status_);
    return std::optional<ExitStatus>();
  }
  // Ignores fail_ and the poll count, so the watcher's blocking wait always succeeds with the
  // stored status.
  Result<ExitStatus> wait() override {
    if (on_wait_) on_wait_();
    return status_;
  }
  // Public so a test can switch try_wait to an error after construction.
  bool fail_ = false;

 private:
  std::uint32_t pid_;
  std::optional<int> end_at_;
  ExitStatus status_;
  std::function<void()> on_wait_;
  int polls_ = 0;
};

class FakeLauncher final : public platform::ProcessLauncher {
 public:
  std::expected<std::unique_ptr<platform::ChildProcess>, platform::StartFailure> start(
      const fs::path& program, const std::vector<std::string>& argv,
      const fs::path& working_dir) override {
    started_program = program;
    started_argv = argv;
    started_dir = working_dir;
    if (failure) return std::unexpected(*failure);
    return std::make_unique<FakeProcess>(7, std::nullopt, ExitStatus{0});
  }
  // Records the raw parameter string, so a test can check that the elevated path gets it unsplit.
  std::int64_t start_elevated(const fs::path&, const std::string& parameters,
                              const fs::path&) override {
    elevated_parameters = parameters;
    return elevated_result;
  }
  // Pops the front only while more than one answer is left, so the last answer repeats on every
  // later query. For rows {A, B} the queries return A, B, B, B. An empty queue yields an error,
  // which is how tests make the query fail.
  Result<std::vector<platform::RunningProcess>> find_processes(std::string_view) override {
    ++queries;
    if (rows.empty()) return std::unexpected(std::string("нет"));
    auto next = rows.front();
    if (rows.size() > 1) rows.pop_front();
    return next;
  }

  std::optional<platform::StartFailure> failure;
  // With this default, the elevated start in StartArgumentsAndElevation succeeds. Setting it to 5
  // makes start_client fail and quote that code.
  std::int64_t elevated_result = 42;
  std::deque<Result<std::vector<platform::RunningProcess>>> rows;
  fs::path started_program, started_dir;
  std::vector<std::string> started_argv;
  std::optional<std::string> elevated_parameters;
  int queries = 0;
};

// The table pins the splitting rules. Backslashes are literal unless they come before a quote. In
// a\\b both stay, while \\" gives one backslash and opens a quote, and \\\" gives a backslash and
// a literal quote. An empty quoted pair yields an empty argument, an empty line yields one empty
// argument, and shell characters stay plain words.
TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    std::string line;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {R"("C:\a b\x.exe" one two)", {R"(C:\a b\x.exe)", "one", "two"}},
      {R"(x.exe  "a b"  c)", {"x.exe", "a b", "c"}},
      {R"(x "a\"b")", {"x", "a\"b"}},
      {R"(x a\\b \\"c d" e)", {"x", R"(a\\b)", R"(\c d)", "e"}},
      {R"(x a\\\"b)", {"x", R"(a\"b)"}},
      {R"(x "" y)", {"x", "", "y"}},
      {R"(x "a""b" c)", {"x", "a\"b c"}},  // "" inside quotes ends them
      {R"(x """a b""")", {"x", "\"a", "b\""}},
      {"x \t a\tb  ", {"x", "a", "b"}},
      {"x ;rm -rf ~ $(id) `id` | &", {"x", ";rm", "-rf", "~", "$(id)", "`id`", "|", "&"}},
      {R"("C:\dir\"x)", {R"(C:\dir\)", "x"}},
      {"", {""}},
  };
  // The streamed line names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.argv) << c.line;
}

// Fixture that logs into a temporary folder and wires the watch services to the fake launcher and
// manual clock. It points the "main" client entry at the game folder. Every read or write of
// state_.clients holds clients_mutex, as the code under test does.
class ClientProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::init_log(dir_ / "logs");
    fs::create_directories(game_);
    services_.launcher = &launcher_;
    services_.clock = &clock_;
    // Records each entry passed, so tests can check which presence entry each exit released and
    // how many times.
    services_.presence_pop = [this](std::optional<std::uint64_t> entry) {
      popped_.push_back(entry);
    };
    std::lock_guard lock(state_.clients_mutex);
    client_entry_or_default(state_.clients, "main").game_dir = game_;
  }
  std::string log() const { return test::read_file(dir_ / "logs" / "launcher.log"); }
  void set_count(std::uint32_t n) {
    std::lock_guard lock(state_.clients_mutex);
    state_.clients.at("main").running_count = n;
  }
  std::uint32_t count() {
    std::lock_guard lock(state_.clients_mutex);
    return state_.clients.at("main").running_count;
  }

  test::TempDir dir_;
  // Built from dir_, which is declared first and so is already constructed here.
  fs::path game_ = dir_ / "game";
  LauncherState state_;
  FakeLauncher launcher_;
  base::ManualClock clock_;
  ClientWatchServices services_;
  std::vector<std::optional<std::uint64_t>> popped_;
};

// A directory with the program's name counts as missing just like no entry at all. The launcher is
// never called, so started_argv stays empty.
TEST_F(ClientProcessTest, StartNeedsTheProgram) {
  EXPECT_EQ(start_client(game_, "", launcher_).error(),
            "Не найден TolmClient.exe в папке " + game_.string());
  fs::create_directory(game_ / "TolmClient.exe");
  EXPECT_EQ(start_client(game_, "", launcher_).error(),
            "Не найден TolmClient.exe в папке " + game_.string());
  EXPECT_TRUE(launcher_.started_argv.empty());
}

// Arguments reach the launcher as split words after the program path, with the game folder as the
// working directory. When the launcher fails with the elevation-required code, start_client falls
// back to start_elevated and returns an ElevatedClient. Any other failure becomes an error that
// quotes the failure text.
TEST_F(ClientProcessTest, StartArgumentsAndElevation) {
  test::write_file(game_ / "TolmClient.exe", "x");
  const std::string program = (game_ / "TolmClient.exe").string();

  // Whitespace-only arguments add nothing after the program path.
  ASSERT_TRUE(start_client(game_, "  \t", launcher_));
  EXPECT_EQ(launcher_.started_argv, std::vector<std::string>{program});
  EXPECT_EQ(launcher_.started_dir, game_);

  // $(id);x stays one literal word, because no shell ever reads the line.
  auto direct = start_client(game_, R"( -a "b c" $(id);x )", launcher_);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(std::holds_alternative<DirectClient>(*direct));
  EXPECT_EQ(launcher_.started_argv, (std::vector<std::string>{program, "-a", "b c", "$(id);x"}));

  launcher_.failure = platform::StartFailure{platform::kErrorElevationRequired, "elevation"};
  auto elevated = start_client(game_, "  ", launcher_);
  ASSERT_TRUE(elevated);
  EXPECT_TRUE(std::holds_alternative<ElevatedClient>(*elevated));
  // The elevated start gets the argument string exactly as given, whitespace included, not the
  // split words.
  EXPECT_EQ(launcher_.elevated_parameters, "  ");

  // failure is still the elevation code, so the fallback runs again; its result 5 now ends up in
  // the error.
  launcher_.elevated_result = 5;
  EXPECT_EQ(start_client(game_, "", launcher_).error(),
            "Клиент требует прав администратора, но не удалось запустить его через UAC (код 5)");

  // A failure code other than the elevation one skips the fallback.
  launcher_.failure = platform::StartFailure{13, "Permission denied"};
  EXPECT_EQ(start_client(game_, "", launcher_).error(),
            "Не удалось запустить клиент: Permission denied");
}

// Each case ends the fake process at a given poll, or never. With 100 ms per poll, poll 20 means a
// 2 s exit with code 1, reported as an early-exit error with the pid. Poll 1 with 0xC0000005 shows
// the code read as signed, -1073741819. A status without a code shows "?". A process that never
// ends reaches wait and ends as kReady. A failing try_wait gives the wait error.
TEST_F(ClientProcessTest, WatchTable) {
  struct Case {
    std::optional<int> end_at_poll;  // 100 ms per poll
    ExitStatus status;
    bool wait_fails;
    ClientPhase phase;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {20, ExitStatus{1}, false, ClientPhase::kError,
       "Клиент завершился сразу после запуска (код 1), pid 4242"},
      {1, ExitStatus{static_cast<std::int32_t>(0xC0000005u)}, false, ClientPhase::kError,
       "Клиент завершился сразу после запуска (код -1073741819), pid 4242"},
      {100, ExitStatus{}, false, ClientPhase::kError,
       "Клиент завершился сразу после запуска (код ?), pid 4242"},
      {std::nullopt, ExitStatus{0}, false, ClientPhase::kReady, std::nullopt},
      {std::nullopt, ExitStatus{0}, true, ClientPhase::kError, "Ошибка ожидания клиента: boom"},
  };
  for (const auto& c : cases) {
    // Reset on every pass, since each watch run brings the count down to zero.
    set_count(1);
    std::optional<ClientPhase> phase_while_running;
    // The hook runs when the watcher turns to the blocking wait, capturing the phase it set by
    // then.
    auto process = std::make_unique<FakeProcess>(4242, c.end_at_poll, c.status, [&] {
      std::lock_guard lock(state_.clients_mutex);
      phase_while_running = state_.clients.at("main").phase;
    });
    process->fail_ = c.wait_fails;
    popped_.clear();
    // The checks right after the call rely on it returning only once the process has ended and the
    // state has been updated.
    watch_client_exit(state_, services_, "main", 9, std::move(process));
    std::lock_guard lock(state_.clients_mutex);
    const auto& runtime = state_.clients.at("main");
    EXPECT_EQ(runtime.phase, c.phase);
    EXPECT_EQ(runtime.error, c.error);
    EXPECT_EQ(runtime.running_count, 0u);
    EXPECT_EQ(popped_, std::vector<std::optional<std::uint64_t>>{9});
    // Only the case that neither ends by polling nor fails reaches wait, so only it sets
    // phase_while_running.
    if (!c.end_at_poll && !c.wait_fails) {
      EXPECT_EQ(phase_while_running, ClientPhase::kPlaying) << "playing once 10 s have passed";
    }
  }
  // Early exits go to the log at ERROR level with a lowercase message and a normal end at INFO.
  // The capitalized wait-error text appears only in the state, never in the log.
  const std::string text = log();
  EXPECT_NE(text.find("[ERROR] play: клиент завершился сразу после запуска (код 1), pid 4242"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO] play: игровой клиент завершён"), std::string::npos);
  EXPECT_EQ(text.find("Ошибка ожидания"), std::string::npos);
}

// At 100 ms per poll, an exit at poll 91 (9.1 s) counts as early even with code 0, so the phase is
// kError. An exit at poll 102 (10.2 s) is an ordinary end and leaves kReady.
TEST_F(ClientProcessTest, ExitAtNineSecondsIsEarlyAtTenItIsNot) {
  set_count(1);
  watch_client_exit(state_, services_, "main", std::nullopt,
                    std::make_unique<FakeProcess>(1, 91, ExitStatus{0}));
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kError);
  set_count(1);
  watch_client_exit(state_, services_, "main", std::nullopt,
                    std::make_unique<FakeProcess>(1, 102, ExitStatus{0}));
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kReady);
}

// Each exit lowers running_count and releases its own presence entry. Only the exit that brings
// the count to zero sets the phase. So the first exit's "early" error is dropped and kPlaying
// stays until the second exit sets kReady.
TEST_F(ClientProcessTest, OnlyTheLastProcessSetsThePhase) {
  set_count(2);
  set_client_phase(state_, "main", ClientPhase::kPlaying, std::nullopt);
  on_client_exited(state_, services_, "main", 1, std::string("early"));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kPlaying);
  EXPECT_FALSE(build_state_snapshot(state_, "main").error);
  on_client_exited(state_, services_, "main", 2, std::nullopt);
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kReady);
  // An exit with the count already at zero leaves it at zero and still releases its entry.
  on_client_exited(state_, services_, "main", 3, std::nullopt);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(popped_, (std::vector<std::optional<std::uint64_t>>{1, 2, 3}));
}

// Without a process handle, the elevated watcher polls find_processes until the answer is empty.
// Two answers with the client and then an empty one mean three queries and 13 s of manual-clock
// sleep in total. The end is the same as a normal exit: count zero, kReady and a log line.
TEST_F(ClientProcessTest, ElevatedWatcherPollsUntilTheClientIsGone) {
  const std::vector<platform::RunningProcess> running{{55, game_ / "TolmClient.exe"}};
  // The empty list at the end repeats, so any later query would also see the client gone.
  launcher_.rows = {running, running, std::vector<platform::RunningProcess>{}};
  set_client_phase(state_, "main", ClientPhase::kPlaying, std::nullopt);
  watch_elevated_client(state_, services_, "main", 4, game_);
  EXPECT_EQ(launcher_.queries, 3);
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(13));
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kReady);
  EXPECT_NE(log().find("play: elevated клиент завершён (/proc)"), std::string::npos);
}

// game_client_running returns the first row whose program path lies in the game folder. A row with
// no path is taken as running, so pid 3 wins over pid 4 and the log records it. A bare relative
// name never matches. An empty list or a failed query gives no pid.
TEST_F(ClientProcessTest, RunningClientLookup) {
  using Rows = std::vector<platform::RunningProcess>;
  struct Case {
    Rows rows;
    std::optional<std::uint32_t> pid;
  };
  // A trailing separator on the folder must not prevent a match.
  const fs::path upper = fs::path(game_.string() + "/");
  const std::vector<Case> cases = {
      {Rows{{1, fs::path("/other/TolmClient.exe")}, {2, game_ / "TolmClient.exe"}}, 2},
      {Rows{{3, std::nullopt}, {4, game_ / "TolmClient.exe"}}, 3},
      {Rows{{5, fs::path("TolmClient.exe")}}, std::nullopt},
      {Rows{}, std::nullopt},
  };
  for (const auto& c : cases) {
    launcher_.rows = {c.rows};
    EXPECT_EQ(game_client_running(upper, launcher_), c.pid);
  }
  // With the queue empty, find_processes returns an error, and the lookup gives nullopt rather
  // than passing the error on.
  launcher_.rows.clear();  // the query fails
  EXPECT_EQ(game_client_running(game_, launcher_), std::nullopt);
  EXPECT_NE(log().find("(pid 3) запущен, путь недоступен — считаем занятым"), std::string::npos);

  // Comparison text strips surrounding quotes and trailing separators of either style, and
  // lowercases Cyrillic letters as well as Latin ones.
  EXPECT_EQ(process_path_text(R"("C:\Games\Tolm\\")"), R"(c:\games\tolm)");
  EXPECT_EQ(process_path_text("/ИГРЫ/Tolm//"), "/игры/tolm");
}

// A copied system program stands in for the client: it gets its arguments
// as a vector and runs in the game folder.
TEST_F(ClientProcessTest, RealStartAndProcLookup) {
  // touch creates one file per argument in its working directory. So files named with quotes,
  // semicolons and $( ) show that each argument arrived whole, unread by any shell, and that the
  // client ran in the game folder. The call without a launcher starts a real process.
  fs::copy_file("/usr/bin/touch", game_ / "TolmClient.exe");
  auto started = start_client(game_, R"("a b" c;d $(id) 'q')");
  ASSERT_TRUE(started) << started.error();
  auto& process = std::get<DirectClient>(*started).process;
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  for (const char* name : {"a b", "c;d", "$(id)", "'q'"}) {
    EXPECT_TRUE(fs::exists(game_ / name)) << name;
  }

  // sleep keeps running, so the /proc lookup has a live client to find in this folder and none in
  // another.
  fs::remove(game_ / "TolmClient.exe");
  fs::copy_file("/usr/bin/sleep", game_ / "TolmClient.exe");
  auto sleeper = start_client(game_, "30");
  ASSERT_TRUE(sleeper) << sleeper.error();
  auto& child = std::get<DirectClient>(*sleeper).process;
  EXPECT_EQ(game_client_running(game_), child->pid());
  EXPECT_EQ(game_client_running(dir_ / "elsewhere"), std::nullopt);
  ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
  auto killed = child->wait();
  ASSERT_TRUE(killed);
  // A process ended by SIGKILL has no exit code.
  EXPECT_FALSE(killed->code);
}

// Polls what a real process does, with room for a loaded machine.
bool wait_until(const std::function<bool()>& done) {
  // Gives up after 60 s of wall time and checks the condition every 20 ms. It returns false only
  // when the deadline passes with the condition still false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Killing and then reaping leaves no zombie behind, which the later /proc lookups would otherwise
// see.
void stop(platform::ChildProcess& child) {
  ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
  (void)child.wait();
}

// A file the launcher holds open without close-on-exec does not reach the
// client: only the standard streams do.
TEST_F(ClientProcessTest, RealStartPassesOnlyTheStandardStreams) {
  fs::copy_file("/usr/bin/sleep", game_ / "TolmClient.exe");
  // Opened without O_CLOEXEC, so a plain fork and exec would hand this descriptor, at 3 or above,
  // to the child. It is closed right after the start, so afterwards only the child could still
  // hold it.
  const int inheritable = ::open(game_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(inheritable, 3);
  auto started = start_client(game_, "30");
  ::close(inheritable);
  ASSERT_TRUE(started) << started.error();
  auto& child = *std::get<DirectClient>(*started).process;
  // The child's loader may still hold a library open for a moment, so the
  // test looks for the launcher's own descriptor, not for a count.
  std::error_code error;
  for (const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", error)) {
    std::error_code gone;
    const auto target = fs::read_symlink(fd.path(), gone);
    // A link that vanished during the read passes. The target is compared with the canonical path,
    // because the kernel reports fully resolved paths in /proc.
    EXPECT_TRUE(gone || target != fs::canonical(game_))
        << "descriptor " << fd.path().filename() << " inherited";
  }
  EXPECT_FALSE(error) << error.message();
  stop(child);
}

// A client that has ended but is not yet collected by its parent has no
// executable any more; it is not a running client of any folder.
TEST_F(ClientProcessTest, AnEndedClientIsNotRunning) {
  // true exits at once. Until wait reaps it, /proc shows it in state Z, the field after the
  // closing parenthesis of the command name. The lookup must not count such a zombie even though
  // its pid still exists.
  fs::copy_file("/usr/bin/true", game_ / "TolmClient.exe");
  auto started = start_client(game_, "");
  ASSERT_TRUE(started) << started.error();
  auto& child = *std::get<DirectClient>(*started).process;
  const fs::path stat = "/proc/" + std::to_string(child.pid()) + "/stat";
  ASSERT_TRUE(wait_until([&] { return test::read_file(stat).find(") Z ") != std::string::npos; }));
  EXPECT_EQ(game_client_running(dir_ / "elsewhere"), std::nullopt);
  EXPECT_EQ(game_client_running(game_), std::nullopt);
  EXPECT_EQ(child.wait()->code, 0);
}

// Started from a terminal, the launcher gets Ctrl+C (SIGINT to the foreground
// process group) and, when the terminal is closed, SIGHUP: the game started
// from it runs in a session of its own and outlives the launcher's end. A
// forked child in a process group of its own stands in for the launcher.
TEST_F(ClientProcessTest, TheClientRunsInASessionOfItsOwnAndOutlivesTheLaunchersSignal) {
  fs::copy_file("/usr/bin/sleep", game_ / "TolmClient.exe");
  for (const int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t stand_in = ::fork();
    ASSERT_GE(stand_in, 0);
    if (stand_in == 0) {
      ::setpgid(0, 0);
      auto started = start_client(game_, "60");
      // -1 marks a failed start and trips the ASSERT_GT in the parent.
      const pid_t pid =
          started ? static_cast<pid_t>(std::get<DirectClient>(*started).process->pid()) : -1;
      (void)!::write(pipe_fds[1], &pid, sizeof pid);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    pid_t client = -1;
    ASSERT_EQ(::read(pipe_fds[0], &client, sizeof client), static_cast<ssize_t>(sizeof client));
    ::close(pipe_fds[0]);
    ASSERT_GT(client, 0);
    EXPECT_NE(::getsid(client), ::getsid(stand_in));
    EXPECT_NE(::getpgid(client), ::getpgid(stand_in));

    // A negative pid sends the signal to the whole process group, as a terminal does for Ctrl+C.
    // The client, in its own session and group, is outside it.
    ASSERT_EQ(::kill(-stand_in, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(stand_in, &status, 0), stand_in);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    // The client is alive, neither ended nor waiting to be collected.
    const fs::path stat = "/proc/" + std::to_string(client) + "/stat";
    // An empty read means the /proc entry is gone, that is, the client ended.
    const std::string state = test::read_file(stat);
    EXPECT_FALSE(state.empty()) << "the client ended with the launcher";
    EXPECT_EQ(state.find(") Z "), std::string::npos) << state;
    ::kill(client, SIGKILL);
  }
}

// Wine shows the client's path as its first argument, in Windows or Unix form.
TEST_F(ClientProcessTest, ProcLookupFindsAClientShownByItsWindowsPath) {
  // exec -a sets argument 0 to the given text, so a sleep process shows any chosen path as its
  // first argument, the way the Wine-run client appears.
  const auto show = [&](const std::string& shown) {
    auto child = platform::system_process_launcher().start(
        "/bin/bash", {"bash", "-c", "exec -a \"$0\" sleep 30", shown}, dir_.path());
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  // Builds a drive-prefixed form of the program's path with backslashes in place of slashes.
  std::string windows = "Z:" + (game_ / "TolmClient.exe").string();
  std::replace(windows.begin(), windows.end(), '/', '\\');
  auto client = show(windows);
  auto other = show((dir_ / "other" / "TolmClient.exe").string());
  // Polled because the shown name is only set once bash has executed sleep.
  EXPECT_TRUE(wait_until([&] { return game_client_running(game_) == client->pid(); }));
  stop(*client);
  EXPECT_EQ(game_client_running(game_), std::nullopt) << "the other folder's client is not ours";
  stop(*other);
}

// Processes end all the time while the lookup walks /proc: one that ends
// between the look at its program and the read of its arguments is skipped,
// not an error that escapes the check. The read that fails is made certain
// in a table of the test's own; the real table is walked while processes
// come and go.
TEST_F(ClientProcessTest, ProcLookupSurvivesProcessesEndingWhileItLooks) {
  // A hand-made /proc-like table. In entry 100, cmdline is a directory, so every read of it fails.
  // Entry 101 points its exe at the client. The lookup must skip 100, return only 101 and not
  // throw.
  const fs::path table = dir_ / "table";
  fs::create_directories(table / "100" / "cmdline");  // any read of it fails
  fs::create_symlink("/opt/other/program", table / "100" / "exe");
  fs::create_directories(table / "101");
  fs::create_symlink(game_ / "TolmClient.exe", table / "101" / "exe");
  std::optional<Result<std::vector<platform::RunningProcess>>> found;
  EXPECT_NO_THROW(found = platform::find_processes_in(table, "TolmClient.exe"));
  ASSERT_TRUE(found && *found) << (found ? found->error() : "");
  ASSERT_EQ((*found)->size(), 1u);
  EXPECT_EQ((*found)->front().pid, 101u);

  // Bounded by the processes that come and go while the lookups run, not by a
  // count of lookups, whose cost grows with the machine's processes and load.
  std::atomic<int> ended = 0;
  // Six threads each start and reap /bin/true in a loop, so /proc entries keep appearing and
  // vanishing during the lookups. ended counts every attempt, including failed starts.
  std::atomic<bool> done = false;
  std::vector<std::thread> churn;
  for (int t = 0; t < 6; ++t) {
    churn.emplace_back([&] {
      while (!done) {
        auto child = platform::system_process_launcher().start("/bin/true", {"true"}, dir_.path());
        // Reaping each child keeps zombies from piling up in the table being walked.
        if (child) (*child)->wait();
        ++ended;
      }
    });
  }
  std::string thrown;
  // At least 20 lookups and at least 3000 ended processes, stopping at the first exception.
  // Exceptions are caught inside the loop so the threads are always stopped and joined; destroying
  // a joinable std::thread would call std::terminate.
  for (int lookups = 0; (lookups < 20 || ended < 3000) && thrown.empty(); ++lookups) {
    try {
      EXPECT_EQ(game_client_running(game_), std::nullopt);
    } catch (const std::exception& error) {
      thrown = error.what();
    }
  }
  done = true;
  for (auto& thread : churn) thread.join();
  EXPECT_EQ(thrown, "");
}

// TOLM_WINE names a stand-in for Wine that records how it is called.
class WineStartTest : public ClientProcessTest {
 protected:
  // Writes a recording runner script and a wineserver script next to it. Each appends a "call|..."
  // line with its arguments, followed by the environment it saw, to $CALLS. The runner echoes a
  // line to stdout. For wineboot it may block until $BOOT_GO exists, and then exits with BOOT_CODE
  // or 0. With RUNNER_FAILS it writes two error lines and exits 1. Otherwise it exits 4.
  void SetUp() override {
    ClientProcessTest::SetUp();
    fs::create_directories(bin_);
    runner_ = bin_ / "fake-wine";
    test::write_file(runner_, R"sh(#!/bin/sh
{
  printf 'call'; for a in "$@"; do printf '|%s' "$a"; done; printf '\n'
  printf 'runner=%s\ncwd=%s\nprefix=%s\noverrides=%s\ndebug=%s\nlc_all=%s\ndisplay=%s|%s\n' \
    "$0" "$(pwd)" "$WINEPREFIX" "$WINEDLLOVERRIDES" "$WINEDEBUG" "$LC_ALL" "$DISPLAY" \
    "$WAYLAND_DISPLAY"
} >> "$CALLS"
echo "runner output $1"
if [ "$1" = wineboot ] && [ -n "$BOOT_GO" ]; then
  while [ ! -e "$BOOT_GO" ]; do sleep 0.05; done
  : > "$BOOT_GO.done"
fi
[ "$1" = wineboot ] && exit "${BOOT_CODE:-0}"
if [ -n "$RUNNER_FAILS" ]; then
  echo "0024:err:module:import_dll Library kernel32.dll not found" >&2
  echo "wine: could not load kernel32.dll, status c0000135" >&2
  exit 1
fi
exit 4
)sh");
    // Without the execute bit the script could not be run as the runner.
    fs::permissions(runner_, fs::perms::owner_all);
    // Wine's server beside the runner: waited for once the prefix is made.
    test::write_file(bin_ / "wineserver", R"sh(#!/bin/sh
{
  printf 'call|server'; for a in "$@"; do printf '|%s' "$a"; done; printf '\n'
  printf 'prefix=%s\ndisplay=%s|%s\n' "$WINEPREFIX" "$DISPLAY" "$WAYLAND_DISPLAY"
} >> "$CALLS"
)sh");
    fs::permissions(bin_ / "wineserver", fs::perms::owner_all);
    // The client file gets a four-byte content. The explicit length keeps its embedded zero byte.
    test::write_file(game_ / "TolmClient.exe", std::string("MZ\x90\0", 4));
  }
  // One entry per call: the argument list and the recorded lines after it.
  std::vector<std::vector<std::string>> calls() const {
    // The first line in the file is always a "call" line, since both scripts write one first. Each
    // later "call" starts a new entry and the other lines attach to the latest one.
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(calls_)) return out;
    std::istringstream lines(test::read_file(calls_));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("call")) out.emplace_back();
      out.back().push_back(line);
    }
    return out;
  }
  // Starts the client and waits for it. It returns the exit code, or -1 when the start or wait
  // fails or the status has no code.
  int run(const std::string& args) {
    auto started = start_client(game_, args);
    EXPECT_TRUE(started) << started.error();
    if (!started) return -1;
    auto status = std::get<DirectClient>(*started).process->wait();
    return status && status->code ? *status->code : -1;
  }

  fs::path bin_ = dir_ / "bin";
  fs::path runner_;
  fs::path calls_ = dir_ / "calls.txt";
  // Follows from XDG_DATA_HOME, which data_ sets to dir_/data.
  fs::path prefix_ = dir_ / "data" / "ru.tolm.project" / "wine";
  test::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").c_str()};
  test::ScopedEnv calls_env_{"CALLS", calls_.c_str()};
  // Unset by default, so each test chooses the runner itself. The other variables give fixed
  // values that the recorded environment is checked against.
  test::ScopedEnv runner_env_{"TOLM_WINE", nullptr};
  test::ScopedEnv debug_{"WINEDEBUG", nullptr};
  test::ScopedEnv overrides_{"WINEDLLOVERRIDES", "d3d9=n"};
  test::ScopedEnv locale_{"LC_ALL", "C"};
  test::ScopedEnv display_{"DISPLAY", ":5"};
  test::ScopedEnv wayland_{"WAYLAND_DISPLAY", "wayland-5"};
};

TEST_F(WineStartTest, WindowsProgramRunsThroughWineInTheLaunchersPrefix) {
  test::ScopedEnv runner("TOLM_WINE", runner_.c_str());
  // The runner exits 4 in both calls, and that is what the client's wait returns.
  EXPECT_EQ(run(R"(-a "b c" Привет)"), 4) << "the runner's exit code is the client's";
  EXPECT_EQ(run(""), 4);

  const std::string program = (game_ / "TolmClient.exe").string();
  const std::string common = "runner=" + runner_.string();
  // The prefix is made without a display, so that Wine shows no window of
  // its own; the game gets the display.
  const auto environment = [&](const std::string& cwd, const std::string& overrides,
                               const std::string& display) {
    return std::vector<std::string>{common,
                                    "cwd=" + cwd,
                                    "prefix=" + prefix_.string(),
                                    "overrides=" + overrides,
                                    "debug=fixme-all",
                                    "lc_all=C.UTF-8",
                                    "display=" + display};
  };
  const auto with = [](std::string call, std::vector<std::string> lines) {
    lines.insert(lines.begin(), std::move(call));
    return lines;
  };
  // The recorded order is one wineboot --init in the prefix folder, then one wineserver -w, then
  // the two starts in the game folder. The set-up adds winemenubuilder.exe=d and mscoree,mshtml=
  // ahead of the user's d3d9=n and runs with both displays empty. The starts keep only the
  // winemenubuilder entry before the user's value.
  EXPECT_EQ(
      calls(),
      (std::vector<std::vector<std::string>>{
          with("call|wineboot|--init",
               environment(prefix_.string(), "winemenubuilder.exe=d;mscoree,mshtml=;d3d9=n", "|")),
          {"call|server|-w", "prefix=" + prefix_.string(), "display=|"},
          with("call|" + program + "|-a|b c|Привет",
               environment(game_.string(), "winemenubuilder.exe=d;d3d9=n", ":5|wayland-5")),
          with("call|" + program,
               environment(game_.string(), "winemenubuilder.exe=d;d3d9=n", ":5|wayland-5")),
      }))
      << "the prefix is made once, before the first start";

  struct stat info {};
  ASSERT_EQ(::stat(prefix_.c_str(), &info), 0);
  // The prefix folder is readable only by its owner.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The runner's stdout goes to wine.log, not to launcher.log, which gets only the set-up notice.
  const std::string wine_log = test::read_file(dir_ / "logs" / "wine.log");
  EXPECT_NE(wine_log.find("runner output wineboot"), std::string::npos);
  EXPECT_NE(wine_log.find("runner output " + program), std::string::npos);
  EXPECT_NE(log().find("wine: префикс подготовлен"), std::string::npos);
}

// A start that Wine ends itself says why only in Wine's own lines: they go
// to the log beside the exit code.
TEST_F(WineStartTest, AStartEndedByWineLogsWinesOwnLines) {
  test::ScopedEnv runner("TOLM_WINE", runner_.c_str());
  // The runner prints its two error lines and exits 1 without becoming the client.
  test::ScopedEnv fails("RUNNER_FAILS", "1");
  auto started = start_client(game_, "");
  ASSERT_TRUE(started) << started.error();
  // Moved into a shared_ptr so the watcher can take it while the test still reads its pid
  // afterwards.
  std::shared_ptr<platform::ChildProcess> process =
      std::move(std::get<DirectClient>(*started).process);
  ASSERT_TRUE(process->wait());
  set_count(1);
  // The process has already ended, so the first poll reports code 1 as an early exit.
  watch_client_exit(state_, services_, "main", std::nullopt, process);
  EXPECT_EQ(build_state_snapshot(state_, "main").error,
            fmt::format("Клиент завершился сразу после запуска (код 1), pid {}", process->pid()));
  // Wine's stderr lines join with " | " after "; Wine: " on the same ERROR line.
  EXPECT_NE(log().find(fmt::format(
                "[ERROR] play: клиент завершился сразу после запуска (код 1), pid {}; Wine: "
                "0024:err:module:import_dll Library kernel32.dll not found | wine: could not "
                "load kernel32.dll, status c0000135\n",
                process->pid())),
            std::string::npos)
      << log() << test::read_file(dir_ / "logs" / "wine.log");
}

TEST_F(WineStartTest, RunnerChoice) {
  // PATH holds only bin_, so only runners placed there can be found.
  test::ScopedEnv path("PATH", bin_.c_str());
  // Entry one of the last call is its runner= line.
  const auto runner_of_last_call = [&] { return calls().back().at(1); };

  // With only wine64 present, it is used.
  fs::copy_file(runner_, bin_ / "wine64");
  ASSERT_EQ(run(""), 4);
  EXPECT_EQ(runner_of_last_call(), "runner=" + (bin_ / "wine64").string());
  // Once wine exists it is preferred.
  fs::copy_file(runner_, bin_ / "wine");
  ASSERT_EQ(run(""), 4);
  EXPECT_EQ(runner_of_last_call(), "runner=" + (bin_ / "wine").string()) << "wine before wine64";
  {
    // A bare name in TOLM_WINE is looked up on PATH and overrides both wine and wine64.
    test::ScopedEnv named("TOLM_WINE", "fake-wine");
    ASSERT_EQ(run(""), 4);
    EXPECT_EQ(runner_of_last_call(), "runner=" + runner_.string()) << "a name is looked up on PATH";
  }
}

// Unset and empty TOLM_WINE both give the install message. A TOLM_WINE value that is missing, not
// executable, or a name not on PATH gives an error quoting that value. No prefix is made in any
// case.
TEST_F(WineStartTest, WithoutAUsableRunnerTheStartFailsAtOnce) {
  const std::string prefix = "Не удалось запустить клиент: ";
  const std::string no_wine =
      prefix +
      "TolmClient.exe — программа Windows, для её запуска нужен Wine, но он не найден. Установите "
      "пакет Debian «wine» (sudo apt install wine) или укажите программу запуска в переменной "
      "TOLM_WINE";
  // Left without the execute bit, so it exists but cannot run.
  test::write_file(dir_ / "not-executable", "#!/bin/sh\n");
  const std::string missing = (dir_ / "missing").string();
  const std::string not_executable = (dir_ / "not-executable").string();
  const std::string named =
      prefix + "программа запуска Wine из переменной TOLM_WINE не найдена или не исполняемая: ";
  struct Case {
    std::optional<std::string> tolm_wine;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, no_wine},
      {"", no_wine},
      {missing, named + missing},
      {not_executable, named + not_executable},
      {"no-such-wine", named + "no-such-wine"},
  };
  test::ScopedEnv path("PATH", bin_.c_str());
  // With the runner removed, bin_ holds only the wineserver script, so PATH offers no wine and no
  // wine64.
  fs::remove(runner_);
  for (const auto& c : cases) {
    test::ScopedEnv runner("TOLM_WINE", c.tolm_wine ? c.tolm_wine->c_str() : nullptr);
    auto started = start_client(game_, "");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(prefix_)) << "nothing is prepared without Wine";
}

TEST_F(WineStartTest, AFailedPrefixIsPreparedAgainNextTime) {
  test::ScopedEnv runner("TOLM_WINE", runner_.c_str());
  {
    // A failing wineboot ends the start with an error naming the prefix and wine.log.
    test::ScopedEnv boot("BOOT_CODE", "1");
    auto started = start_client(game_, "");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              fmt::format("Не удалось запустить клиент: не удалось подготовить префикс Wine в {} "
                          "(код 1), подробности в {}",
                          prefix_.string(), (dir_ / "logs" / "wine.log").string()));
    // The single recorded call is the wineboot: neither the server wait nor the client runs.
    EXPECT_EQ(calls().size(), 1u) << "the client is not started";
  }
  EXPECT_EQ(run(""), 4);
  // The failed boot, then a fresh wineboot, the server wait and the client make four calls. The
  // failed set-up is not taken as done.
  ASSERT_EQ(calls().size(), 4u);
  EXPECT_EQ(calls()[1][0], "call|wineboot|--init");
  EXPECT_EQ(calls()[2][0], "call|server|-w");
}

// A set-up left running by a cancelled start ends while nobody waits; the
// next start's wait is what the log can vouch for, not the time since then.
TEST_F(WineStartTest, APrefixLeftByACancelledStartIsTimedFromTheNextWait) {
  // The first prepare is cancelled while the runner's wineboot is blocked on BOOT_GO. The set-up
  // then finishes with nobody waiting. After a 2 s pause, the second prepare must succeed, and the
  // logged duration must count only from that call.
  test::ScopedEnv runner("TOLM_WINE", runner_.c_str());
  const fs::path go = dir_ / "boot-go";
  test::ScopedEnv boot_go("BOOT_GO", go.c_str());
  platform::ProcessLauncher& launcher = platform::system_process_launcher();
  const fs::path program = game_ / "TolmClient.exe";
  ASSERT_TRUE(launcher.needs_preparation(program));
  // The callback turns true once the runner has recorded its call; prepare then stops with a
  // cancelled error.
  auto first = launcher.prepare(program, [&] { return !calls().empty(); });
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is_cancelled());

  // Creating the go file lets the blocked wineboot finish and write its ".done" marker.
  test::write_file(go, "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(go.string() + ".done"); }));
  // Time passes before the player presses play again.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto waited_from = std::chrono::steady_clock::now();
  // No cancel callback this time; it finishes the set-up left by the cancelled call.
  ASSERT_TRUE(launcher.prepare(program, nullptr));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - waited_from).count();
  EXPECT_FALSE(launcher.needs_preparation(program));

  std::smatch found;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(
      text, found,
      std::regex(R"(wine: префикс подготовлен за (\d+\.\d) с \(подготовка начата раньше\)\n)")))
      << text;
  // The logged figure has one decimal, and 0.05 covers rounding up. For example, 0.3 is logged for
  // a waited 0.27. A duration counted from the first call would exceed the 2 s pause and fail
  // here.
  EXPECT_LE(std::stod(found[1].str()), waited + 0.05) << text;
}

}  // namespace
}  // namespace tolm::launcher
