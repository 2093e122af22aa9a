// Notifications against a real notification daemon: dunst on a private
// session bus, on the display of the test run (Xvfb). Skipped without a
// display, dbus-daemon or dunst.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop_service_fakes.hpp"
#include "shell/gtk/notifier_libnotify.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/tray/unread_badge.hpp"
#include "shell_fixture.hpp"

extern char** environ;

namespace tolm::shell {
namespace {

using namespace std::chrono_literals;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path folder(std::string(rest.substr(0, colon)));
    if (::access((folder / program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return false;
}

// A child process that this test started and ends.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv`; `extra_fd` (if not -1) becomes descriptor 3 of the child.
  bool start(const std::vector<std::string>& argv, int extra_fd = -1) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(devnull);
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a short command and answers its standard output.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// The bus and the daemon serve every test of the suite: the process keeps its
// session bus connection once made.
struct Daemon {
  test::TempDir folder;
  Child bus;
  Child dunst;
  std::optional<test::ScopedEnv> bus_env;
  std::string skip;   // why the suite cannot run here
  std::string error;  // why it failed to start

  // A bus of this test only, so that no desktop's daemon answers.
  bool start_bus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const bool started =
        bus.start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, fds[1]);
    ::close(fds[1]);
    std::string address;
    char c;
    while (started && ::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    if (address.empty()) return false;
    bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    return true;
  }

  bool start_dunst() {
    // Windows of tests running beside this one can cover the screen, and
    // dunst holds notifications back while a window is full screen. What it
    // shows is read back through dunstctl: its scripts are started from a
    // forked copy of a threaded process and now and then never run.
    const auto config = folder.path() / "dunstrc";
    test::write_file(config,
                     "[global]\n    markup = full\n    show_indicators = no\n"
                     "[all]\n    appname = \"*\"\n    fullscreen = show\n");
    if (!dunst.start({"dunst", "-config", config.string()})) return false;
    // Ready once it answers on the bus.
    for (int i = 0; i < 200; ++i) {
      if (output_of("dunstctl is-paused 2>/dev/null")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void start() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      skip = "no display";
      return;
    }
    for (const char* program : {"dbus-daemon", "dunst", "dunstctl"}) {
      if (!on_path(program)) {
        skip = std::string(program) + " not installed";
        return;
      }
    }
    if (!start_bus()) {
      error = "the private bus did not start";
    } else if (!start_dunst()) {
      error = "dunst did not start";
    }
  }

  ~Daemon() {
    dunst.stop();
    bus.stop();
  }
};

class DaemonTest : public test::ShellTest {
 protected:
  static void SetUpTestSuite() {
    daemon_ = std::make_unique<Daemon>();
    daemon_->start();
  }
  static void TearDownTestSuite() { daemon_.reset(); }

  void SetUp() override {
    if (!daemon_->skip.empty()) GTEST_SKIP() << daemon_->skip;
    ASSERT_TRUE(daemon_->error.empty()) << daemon_->error;
    (void)output_of("dunstctl close-all");
    // The daemon keeps what earlier tests closed; only newer ids count here.
    for (const auto& [id, text] : closed()) seen_ = std::max(seen_, id);

    manage_states();
    make_windows();
    open_log();
    app->states.manage(std::make_shared<UnreadBadgeState>());
    clear_when_shell_seen(*app);
    sound = std::make_shared<test::FakeSound>();
    auto state = std::make_shared<NotificationsState>();
    state->desktop = platform::make_libnotify_notifications("Tolm Project");
    state->sound = sound;
    state->resource_dir = temp.path();
    app->states.manage(state);
  }

  // How many notifications the daemon has on screen.
  static int displayed() {
    const auto out = output_of("dunstctl count displayed");
    return out ? std::atoi(out->c_str()) : -1;
  }

  // The daemon's id and "application|title|body" of each notification it has
  // closed (a replaced one included) since this test began, newest first.
  std::vector<std::pair<int, std::string>> closed() const {
    std::vector<std::pair<int, std::string>> out;
    const auto text = output_of("dunstctl history");
    if (!text) return out;
    const auto history = base::Json::parse(*text, nullptr, false);
    if (history.is_discarded() || !history.contains("data")) return out;
    for (const auto& list : history["data"]) {
      for (const auto& entry : list) {
        const auto field = [&](const char* name) {
          return entry.contains(name) ? entry[name].value("data", std::string()) : std::string();
        };
        const int id = entry.contains("id") ? entry["id"].value("data", -1) : -1;
        if (id > seen_)
          out.emplace_back(id, field("appname") + "|" + field("summary") + "|" + field("body"));
      }
    }
    return out;
  }

  // Runs the GLib loop, where the daemon's signals arrive, and the posted
  // work of the fake event loop, until `done` or 30 s (a loaded machine is slow
  // to draw).
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      desktop.drain();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static inline std::unique_ptr<Daemon> daemon_;
  int seen_ = 0;  // the newest id closed before this test
  std::shared_ptr<test::FakeSound> sound;
};

TEST_F(DaemonTest, TheNotificationArrivesAndItsClickOpensThePayloadInMain) {
  NotifyArgs args;
  args.title = "Заказ & <доставка>";
  args.body = "Ваш \"заказ\" готов";
  args.payload = base::Json::parse(R"({"url":"/orders/7","id":7})");
  ASSERT_EQ(notify_command(*app, {"main"}, args), base::Json(nullptr));
  ASSERT_TRUE(pump_until([&] { return displayed() == 1; })) << "nothing shown";

  auto main = desktop.fake("main");
  const std::string script =
      "window.dispatchEvent(new CustomEvent('tolm:notification-open',"
      "{detail:{\"id\":7,\"url\":\"/orders/7\"}}));";
  ASSERT_TRUE(output_of("dunstctl action 0"));
  ASSERT_TRUE(pump_until([&] {
    return std::find(main->evals.begin(), main->evals.end(), script) != main->evals.end();
  })) << "no activation";
  ASSERT_TRUE(output_of("dunstctl close-all"));
  ASSERT_TRUE(pump_until([&] { return !closed().empty(); }));
  const auto history = closed();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].second, "Tolm Project|Заказ & <доставка>|Ваш \"заказ\" готов");
}

TEST_F(DaemonTest, ANotificationWithTheSameIdReplacesTheEarlierOne) {
  NotifyArgs first;
  first.title = "первое";
  first.id = 5;
  ASSERT_TRUE(notify_command(*app, {"main"}, first));
  ASSERT_TRUE(pump_until([&] { return displayed() == 1; }));
  NotifyArgs second = first;
  second.title = "второе";
  ASSERT_TRUE(notify_command(*app, {"main"}, second));
  // The daemon sets a replaced notification aside with the closed ones.
  ASSERT_TRUE(pump_until([&] { return closed().size() == 1 && displayed() == 1; }))
      << displayed() << " shown";
  EXPECT_EQ(closed()[0].second, "Tolm Project|первое|");
  // Bringing the shell up clears them all.
  show_shell(*app);
  EXPECT_TRUE(pump_until([&] { return displayed() == 0 && closed().size() == 2; }));
  EXPECT_EQ(closed()[0].second, "Tolm Project|второе|");
}

TEST_F(DaemonTest, APagesNotificationLeavesTheActiveListWhenTheDaemonClosesIt) {
  const auto call = [&](const std::string& key, base::Json args) {
    auto answer = desktop.invoke("main", "https://tolm.example/", key, std::move(args));
    EXPECT_TRUE(answer->wait());
    EXPECT_TRUE(answer->ok()) << answer->error();
    return answer->value();
  };
  EXPECT_EQ(call("plugin:notification|show", {{"options", {{"title", "Со страницы"}}}}), 1);
  ASSERT_TRUE(pump_until([&] { return displayed() == 1; })) << "nothing shown";
  EXPECT_EQ(call("plugin:notification|get_active", base::Json::object()).size(), 1u);
  ASSERT_TRUE(output_of("dunstctl close-all"));
  EXPECT_TRUE(pump_until(
      [&] { return call("plugin:notification|get_active", base::Json::object()).empty(); }));
}

}  // namespace
}  // namespace tolm::shell
