// The real launcher under the test X server, against loopback sites.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "launcher_fixture.hpp"
#include "sni_watcher.hpp"

namespace tolm::test {
namespace {

using base::Json;

// The site's page: answers of a few commands, then it follows /control.
constexpr const char* kSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e site</title></head>
<body style="background:#1d3557;color:#f1faee;font:32px sans-serif">
<h1>Tolm e2e site</h1>
<iframe src="FRAME_URL" width="600" height="120"></iframe>
<script>
PAGE_HELPERS
const call = async (cmd, args) => {
  try { return { ok: await window.__TOLM__.core.invoke(cmd, args) }; }
  catch (e) { return { err: String(e) }; }
};
window.addEventListener('tolm:shell-wake', () => report('wake', true));
const done = {};
(async () => {
  const r = {};
  r.foreground = await call('shell_is_foreground');
  r.log = await call('client_log', { level: 'error', message: 'e2e ✓ from the site' });
  r.badArgs = await call('hide_splash', { force: 'yes' });
  r.unknown = await call('Notify', { title: 'x' });
  r.missing = await call('launcher_get_state', {});
  report('results', r);
  for (;;) {
    const control = await (await fetch('/control')).text();
    if (control.includes('hide') && !done.hide) {
      done.hide = true;
      report('hidden', await call('hide_splash', { force: false }));
      report('foreground', await call('shell_is_foreground'));
    }
    if (control.includes('warn') && !done.warn) {
      done.warn = true;
      // The same warning thrice: one line and a count not yet written.
      const answers = [];
      for (let i = 0; i < 3; ++i) {
        answers.push(await call('launcher_set_game_dir', { clientKey: 'e2e', dir: '/dev/null/e2e' }));
      }
      report('warned', answers.map((answer) => 'err' in answer));
    }
    // A dialog left open: nobody answers it.
    if (control.includes('message') && !done.message) {
      done.message = true;
      call('plugin:dialog|message', { message: 'e2e held', title: 'e2e held' });
    }
    if (control.includes('folder') && !done.folder) {
      done.folder = true;
      call('launcher_pick_game_dir', { clientKey: 'e2e' });
    }
    if (control.includes('notify') && !done.notify) {
      done.notify = true;
      report('notified', await call('notify', { title: 'e2e', body: 'notified' }));
    }
    if (control.includes('splash') && !done.splash) {
      done.splash = true;
      report('splash', await call('show_splash'));
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
</script></body></html>)HTML";

// A frame of another origin tries every road to the bridge.
constexpr const char* kFramePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>frame<script>
const out = [];
const log = (message) => ({ level: 'error', message });
try {
  window.webkit.messageHandlers.tolm.postMessage(JSON.stringify(
      { id: 1, cmd: 'client_log', args: log('from-frame-direct'), url: location.href, top: true }));
  out.push('direct:sent');
} catch (e) { out.push('direct:' + e.name); }
try {
  window.__TOLM__.core.invoke('client_log', log('from-frame-own'));
  out.push('own:sent');
} catch (e) { out.push('own:' + e.name); }
try {
  parent.__TOLM__.core.invoke('client_log', log('from-frame-parent'));
  out.push('parent:sent');
} catch (e) { out.push('parent:' + e.name); }
try {
  parent.dispatchEvent(new CustomEvent('__tolm_bridge_call__', { detail: JSON.stringify(
      { id: 5, cmd: 'client_log', args: log('from-frame-event') }) }));
  out.push('event:sent');
} catch (e) { out.push('event:' + e.name); }
fetch('/report?name=frame&value=' + encodeURIComponent(JSON.stringify(out)));
</script></body></html>)HTML";

class ShellE2E : public LauncherE2E {
 protected:
  void SetUp() override {
    LauncherE2E::SetUp();
    if (IsSkipped()) return;
    serve_page(frame_server, "/frame.html", kFramePage);
    // Another host name and port: another origin.
    const std::string frame_url =
        "http://localhost:" + std::to_string(frame_server.port()) + "/frame.html";
    serve_page(site, "/", kSitePage, {{"FRAME_URL", frame_url}});
    serve_control(site);
    accept_reports(frame_server);
    use_site(site);
  }

  bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }

  LoopbackServer site;
  LoopbackServer frame_server;
};

TEST_F(ShellE2E, ThePageCallsCommandsAFrameIsRefusedAndClosingTheSplashEndsTheProcess) {
  auto launcher = start();
  const Json results = wait_report(site, "results");
  EXPECT_EQ(results["foreground"], Json({{"ok", true}}));  // the splash is on screen
  EXPECT_EQ(results["log"], Json({{"ok", nullptr}}));
  EXPECT_EQ(results["badArgs"],
            Json({{"err",
                   "invalid args `force` for command `hide_splash`: invalid type: string \"yes\", "
                   "expected a boolean"}}));
  EXPECT_EQ(results["unknown"], Json({{"err", "Command Notify not found"}}));
  EXPECT_EQ(results["missing"],
            Json({{"err",
                   "invalid args `clientKey` for command `launcher_get_state`: command "
                   "launcher_get_state missing required key clientKey"}}));
  EXPECT_NE(log_text().find("[ERROR] console.error [main] e2e ✓ from the site"), std::string::npos);

  // The frame reaches neither the handler, nor the page's bridge, nor its window.
  const Json frame = wait_report(frame_server, "frame");
  EXPECT_EQ(frame, Json({"direct:TypeError", "own:TypeError", "parent:SecurityError",
                         "event:SecurityError"}));

  ASSERT_TRUE(eventually([&] { return mapped("splash"); }));
  EXPECT_FALSE(mapped("main"));
  screenshot("splash.png");

  set_control("hide");
  EXPECT_EQ(wait_report(site, "hidden"), Json({{"ok", nullptr}}));
  EXPECT_EQ(wait_report(site, "foreground"), Json({{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return mapped("main") && !mapped("splash"); }));
  screenshot("main.png");

  set_control("hide splash");
  EXPECT_EQ(wait_report(site, "splash"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return mapped("splash"); }));
  EXPECT_EQ(run_command({TOLM_X11_TOOL, "close", "splash"}), 0);
  EXPECT_EQ(launcher->wait(std::chrono::seconds(60)), 0);

  const std::string log = log_text();
  EXPECT_NE(
      log.find("[INFO] hide_splash: reveal_main=true main_visible=false main_minimized=false"),
      std::string::npos);
  EXPECT_NE(log.find("[INFO] main page load finished: " + site.url("/")), std::string::npos);
  EXPECT_EQ(log.find("from-frame"), std::string::npos);
  // What a bug report needs: the program's version at the start, and a line
  // at the end that tells a quit from a crash.
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\[INFO\] Tolm Project \d+\.\d+\.\d+, pid \d+\n)")))
      << log;
  EXPECT_NE(log.find("[INFO] выход (код 0)\n"), std::string::npos);
}

// A logout (SIGTERM), a closed terminal (SIGHUP) and Ctrl+C (SIGINT) end the
// program as the tray's "Выход" does: code 0 and the log's last lines, the
// counts of repeated warnings included.
TEST_F(ShellE2E, AnEndingSignalQuitsAsTheTrayDoes) {
  for (const auto& [number, name] : std::vector<std::pair<int, std::string>>{
           {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(log_path());
    set_control("warn");
    auto launcher = start();
    EXPECT_EQ(wait_report(site, "warned"), Json({true, true, true}));
    site.clear_requests();
    ASSERT_EQ(::kill(launcher->pid(), number), 0);
    EXPECT_EQ(launcher->wait(std::chrono::seconds(60)), 0);

    const std::string log = log_text();
    const auto signalled = log.find("[INFO] сигнал " + name + ": выход\n");
    ASSERT_NE(signalled, std::string::npos) << log;
    const auto counted = log.find("(повторов после прошлой записи: 2)\n", signalled);
    EXPECT_NE(counted, std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("[INFO] выход (код 0)\n")) << log;
  }
}

// A page's dialog waits for its answer in a loop nested in the event loop;
// an ending signal still ends the program at once, whatever dialog is open,
// and a second signal is not lost.
TEST_F(ShellE2E, AnEndingSignalQuitsWhateverDialogThePageHasOpen) {
  struct Case {
    std::string control;
    std::string window;
    int signals;
  };
  for (const auto& c : std::vector<Case>{{"message", "title:e2e held", 1},
                                         {"folder", "title:Выберите папку для игры", 1},
                                         {"message", "title:e2e held", 2}}) {
    SCOPED_TRACE(c.control + " " + std::to_string(c.signals));
    std::filesystem::remove(log_path());
    set_control(c.control);
    auto launcher = start();
    ASSERT_EQ(run_command({TOLM_X11_TOOL, "wait", c.window}), 0) << log_text();
    for (int i = 0; i < c.signals; ++i) ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->wait(std::chrono::seconds(60)), 0) << log_text();
    const std::string log = log_text();
    EXPECT_NE(log.find("[INFO] сигнал SIGTERM: выход\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("[INFO] выход (код 0)\n")) << log;
  }
}

// A session bus that takes connections and never answers them, as a wedged
// bus daemon looks to its clients.
class WedgedBus {
 public:
  explicit WedgedBus(const std::filesystem::path& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::lock_guard lock(mutex_);
        held_.push_back(connection);
      }
    });
  }
  ~WedgedBus() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (const int connection : held_) ::close(connection);
  }
  std::string address() const { return "unix:path=" + path_.string(); }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  std::mutex mutex_;
  std::vector<int> held_;  // guarded by mutex_
  std::thread thread_;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// A shell command line's wait status (-1 when it cannot start) and what it
// printed.
std::pair<int, std::string> shell_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  return {::pclose(pipe), out};
}

// Without a tray on the desktop (no StatusNotifierWatcher, no XEmbed tray),
// closing main minimises it: hidden, it could only be had back by starting
// the program again.
TEST_F(ShellE2E, ClosingMainWithoutATrayOnTheDesktopMinimisesIt) {
  set_control("hide");
  auto launcher = start();
  EXPECT_EQ(wait_report(site, "hidden"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return mapped("main"); }));
  const auto [status, out] = shell_output("'" TOLM_X11_TOOL "' close-watch main");
  EXPECT_EQ(out, "minimised\n") << status;
  EXPECT_TRUE(launcher->running());
}

// Where the desktop has a StatusNotifierWatcher, the tray is an item of it
// with its tooltip, the icon's pixels and its menu; closing main hides it to
// that icon, whose click brings it back, and the menu's "Выход" ends the
// program at once, a page's dialog open or not.
TEST_F(ShellE2E, TheTrayIsAStatusNotifierItemWhereTheDesktopHasAWatcher) {
  SniWatcher watcher;
  ASSERT_TRUE(watcher.serving());
  set_control("hide");
  auto launcher = start();
  const auto item = watcher.wait_item(std::chrono::seconds(60));
  ASSERT_TRUE(item) << log_text();
  EXPECT_EQ(watcher.property(*item, "ToolTip"), Json({"", Json::array(), "Tolm Project", ""}));
  EXPECT_EQ(watcher.property(*item, "IconPixmap"), Json({{32, 32, 4096}}));
  EXPECT_EQ(watcher.property(*item, "Status"), Json("Active"));
  EXPECT_EQ(watcher.property(*item, "ItemIsMenu"), Json(false));
  EXPECT_EQ(watcher.menu(*item), Json({{{"id", 1}, {"label", "Показать Tolm Project"}},
                                       {{"id", 2},
                                        {"label", "Запускать при входе в систему"},
                                        {"toggle-type", "checkmark"},
                                        {"toggle-state", 1}},
                                       {{"id", 3}, {"type", "separator"}},
                                       {{"id", 4}, {"label", "Выход"}}}));

  EXPECT_EQ(wait_report(site, "hidden"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return mapped("main"); }));
  const auto [status, out] = shell_output("'" TOLM_X11_TOOL "' close-watch main");
  EXPECT_EQ(out, "hidden\n") << status;
  ASSERT_TRUE(watcher.activate(*item));
  EXPECT_TRUE(eventually([&] { return mapped("main"); }));

  set_control("hide message");
  ASSERT_EQ(run_command({TOLM_X11_TOOL, "wait", "title:e2e held"}), 0) << log_text();
  ASSERT_TRUE(watcher.click(*item, 4));
  EXPECT_EQ(launcher->wait(std::chrono::seconds(60)), 0) << log_text();
  EXPECT_TRUE(log_text().ends_with("[INFO] выход (код 0)\n")) << log_text();
}

// The version answers without a display, as a package check or a bug report
// asks it.
TEST(LauncherVersion, PrintsTheVersionAndEndsWithoutADisplay) {
  const auto [status, out] =
      shell_output("env -u DISPLAY -u WAYLAND_DISPLAY '" TOLM_LAUNCHER_PATH "' --version");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(Tolm Project \d+\.\d+\.\d+\n)"))) << out;
}

// The options, printed without a display and without a trace in the
// profile (a first start would turn start at logon on).
TEST(LauncherHelp, PrintsTheOptionsAndTouchesNothing) {
  TempDir root;
  const auto entries = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
      found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + root.path().string();
  for (const auto& [name, value] : user_folders(root.path())) command += " " + name + "=" + value;
  const auto before = entries();
  command += " '" TOLM_LAUNCHER_PATH "' --help";
  const auto [status, out] = shell_output(command);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
  EXPECT_TRUE(out.starts_with("Использование: tolm-launcher [--autostart]\n")) << out;
  for (const char* option : {"--autostart", "--version", "--help", "TOLM_APP_URL", "TOLM_WINE"}) {
    EXPECT_NE(out.find(std::string("\n  ") + option + " "), std::string::npos) << option << out;
  }
  EXPECT_EQ(entries(), before);
}

TEST_F(ShellE2E, ASecondLaunchHandsOverItsArgumentsAndEnds) {
  auto first = start();
  wait_report(site, "results");
  set_control("hide");
  EXPECT_EQ(wait_report(site, "hidden"), Json({{"ok", nullptr}}));

  auto second = start({"--from-a-second-launch"});
  EXPECT_EQ(second->wait(std::chrono::seconds(60)), 0);
  // The first brings its shell forward: main is ready, so it wakes the page.
  EXPECT_EQ(wait_report(site, "wake"), Json(true));
  EXPECT_TRUE(first->running());
}

TEST_F(ShellE2E, RetryOnTheSplashReachesASiteThatCameUpAfterAFailedStart) {
  // The site is down at start: each connection is dropped, however often the
  // web view tries.
  for (int i = 0; i < 200; ++i) site.add_fault("/", Fault::reset());
  set_control("hide");
  // The splash's own wait never runs out here.
  env["TOLM_TEST_SPLASH_WAIT_MS"] = "3600000";
  auto launcher = start();
  // Main shows its error page, under the site's address.
  ASSERT_TRUE(eventually([&] {
    return log_text().find("[INFO] main page load finished: " + site.url("/")) != std::string::npos;
  })) << log_text();
  // The failure is logged with its reason, and the splash offers "Повторить"
  // at once: its own wait would not end within the hour.
  ASSERT_TRUE(eventually([&] {
    return log_text().find("[WARN] main page load failed: " + site.url("/") + ": ") !=
           std::string::npos;
  })) << log_text();
  site.clear_faults();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (!report(site, "results")) {
    if (std::chrono::steady_clock::now() > deadline) screenshot("retry-never-reached.png");
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log_text();
    (void)run_command({TOLM_X11_TOOL, "keys", "splash", "Tab", "Return"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(wait_report(site, "hidden"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return mapped("main") && !mapped("splash"); }));
  const std::string log = log_text();
  EXPECT_NE(log.find("[INFO] reload_main"), std::string::npos);
  EXPECT_NE(log.find("[INFO] main page load finished: " + site.url("/")), std::string::npos);
  screenshot("main-after-retry.png");
}

// The site's page, with ballast that tells its web process from the
// splash's by its size; each load dismisses the splash and says so.
constexpr const char* kBallastPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e site</title></head><body>site<script>
PAGE_HELPERS
window.ballast = new Uint8Array(256 * 1024 * 1024).fill(1);
(async () => {
  await tolmapp.hideSplash();
  report('ready', true);
})();
</script></body></html>)HTML";

// The web processes the launcher started, largest first by resident memory.
std::vector<pid_t> web_processes_by_size(pid_t launcher) {
  std::vector<std::pair<long, pid_t>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    std::string command;
    long parent = -1;
    long resident = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) command = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) parent = std::stol(line.substr(5));
      if (line.starts_with("VmRSS:")) resident = std::stol(line.substr(6));
    }
    // The kernel keeps 15 bytes of the name.
    if (parent == launcher && command == "WebKitWebProces") {
      found.emplace_back(resident, static_cast<pid_t>(std::stol(name)));
    }
  }
  std::ranges::sort(found, std::greater<>());
  std::vector<pid_t> pids;
  for (const auto& [resident, pid] : found) pids.push_back(pid);
  return pids;
}

// Main's web process ends as a crash ends it: the splash comes back with its
// retry, what WebKit reports is in the log, and the retry brings the site.
TEST_F(ShellE2E, AKilledWebProcessOfMainBringsTheSplashBackWithItsRetry) {
  serve_page(site, "/", kBallastPage);
  auto launcher = start();
  const auto loads = [&] {
    std::size_t count = 0;
    for (const auto& request : site.requests()) {
      const auto name = request.query.find("name");
      count += request.path == "/report" && name != request.query.end() && name->second == "ready";
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] { return loads() == 1; })) << log_text();
  ASSERT_TRUE(eventually([&] { return mapped("main") && !mapped("splash"); }));
  const auto processes = web_processes_by_size(launcher->pid());
  ASSERT_GE(processes.size(), 2u);
  ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return mapped("splash"); })) << log_text();
  EXPECT_TRUE(eventually([&] {
    return log_text().find("[ERROR] webview main: WebKit: WEBKIT_WEB_PROCESS_CRASHED") !=
           std::string::npos;
  })) << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("[ERROR] webview main: процесс WebView2 упал (kind=0)"), std::string::npos);
  EXPECT_NE(log.find("[INFO] splash: страница сайта упала, повтор предложен сразу"),
            std::string::npos);
  screenshot("splash-after-crash.png");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (loads() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log_text();
    (void)run_command({TOLM_X11_TOOL, "keys", "splash", "Tab", "Return"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(eventually([&] { return mapped("main") && !mapped("splash"); }));
  EXPECT_NE(log_text().find("[INFO] reload_main"), std::string::npos);
  EXPECT_TRUE(launcher->running());
}

// A start at logon shows no window where a tray shows the icon, the way
// back to the shell.
TEST_F(ShellE2E, TrayOnlyStartShowsNoWindowWhereATrayShowsTheIcon) {
  SniWatcher watcher;
  ASSERT_TRUE(watcher.serving());
  auto launcher = start({"--autostart"});
  wait_report(site, "results");
  ASSERT_TRUE(eventually([&] { return logged("[INFO] трей: значок показан"); })) << log_text();
  EXPECT_FALSE(mapped("splash"));
  EXPECT_FALSE(mapped("main"));
  EXPECT_NE(log_text().find("[INFO] запуск по автозагрузке: режим только трей"), std::string::npos);
}

// Without a tray that can show the icon, a start at logon would leave nothing
// to find: main comes up minimised on the taskbar (with no window manager
// here, it stays on screen asking to start minimised), its page loaded.
TEST_F(ShellE2E, TrayOnlyStartWithoutATrayShowsMainMinimised) {
  auto launcher = start({"--autostart"});
  wait_report(site, "results");
  ASSERT_TRUE(eventually([&] { return mapped("main"); })) << log_text();
  EXPECT_EQ(run_command({TOLM_X11_TOOL, "iconic", "main"}), 0);
  EXPECT_FALSE(mapped("splash"));
  EXPECT_TRUE(
      logged("[INFO] автозапуск: значок в трее не показан — окно свёрнуто на панель задач"));
  screenshot("main-minimised.png");
}

// The tray follows its host: while the panel that shows the icon is gone
// (its watcher staying), closing main minimises it; once the panel is back,
// closing main hides it to the icon again.
TEST_F(ShellE2E, TheTrayFollowsItsHostAndWithoutOneClosingMainMinimisesIt) {
  SniWatcher watcher;
  ASSERT_TRUE(watcher.serving());
  set_control("hide");
  auto launcher = start();
  ASSERT_TRUE(watcher.wait_item(std::chrono::seconds(60))) << log_text();
  EXPECT_EQ(wait_report(site, "hidden"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return mapped("main"); }));
  const auto closing_main = [] {
    return shell_output("'" TOLM_X11_TOOL "' close-watch main").second;
  };
  const std::string shown = "[INFO] трей: значок показан";
  const std::string gone = "[INFO] трей: значок не показан — закрытое окно будет свёрнуто";
  ASSERT_TRUE(eventually([&] { return logged(shown); })) << log_text();
  EXPECT_EQ(closing_main(), "hidden\n");

  watcher.set_host(false);
  ASSERT_TRUE(eventually([&] { return logged(gone); })) << log_text();
  // Brought back by a second start, the way left without the icon.
  EXPECT_EQ(start({"--again"})->wait(std::chrono::seconds(60)), 0);
  ASSERT_TRUE(eventually([&] { return mapped("main"); }));
  EXPECT_EQ(closing_main(), "minimised\n");

  watcher.set_host(true);
  ASSERT_TRUE(eventually([&] { return count(log_text(), shown) == 2; })) << log_text();
  EXPECT_EQ(closing_main(), "hidden\n");
  EXPECT_TRUE(launcher->running());
}

// A watcher that refuses the item shows it nowhere: closing main minimises it.
TEST_F(ShellE2E, ATrayItemTheWatcherRefusesLeavesClosingMainToMinimiseIt) {
  SniWatcher watcher(/*accept_items=*/false);
  ASSERT_TRUE(watcher.serving());
  set_control("hide");
  auto launcher = start();
  ASSERT_TRUE(eventually([&] {
    return logged("[WARN] трей: панель не приняла значок: items are not taken here");
  })) << log_text();
  // A panel that comes up later shows items, but not one its watcher refused.
  watcher.set_host(true);
  EXPECT_EQ(wait_report(site, "hidden"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return mapped("main"); }));
  EXPECT_EQ(shell_output("'" TOLM_X11_TOOL "' close-watch main").second, "minimised\n");
  EXPECT_FALSE(logged("[INFO] трей: значок показан"));
}

// A session bus that takes connections and never answers holds nothing: the
// program starts, shows its site and ends on a signal, as it does without one.
TEST_F(ShellE2E, AWedgedSessionBusHoldsNeitherTheStartNorTheEnd) {
  WedgedBus bus(temp.path() / "bus");
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  // GTK's own accessibility bridge asks the bus too, with a bound of its own.
  env["NO_AT_BRIDGE"] = "1";
  set_control("hide notify");
  auto launcher = start();
  EXPECT_EQ(wait_report(site, "hidden"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return mapped("main"); }));
  EXPECT_GE(bus.connections(), 1u);
  // A notification is refused at once instead of waiting for the bus.
  EXPECT_EQ(wait_report(site, "notified"),
            Json({{"err", "toast show: служба уведомлений недоступна"}}));
  ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
  EXPECT_EQ(launcher->wait(std::chrono::seconds(60)), 0) << log_text();
  EXPECT_TRUE(log_text().ends_with("[INFO] выход (код 0)\n")) << log_text();
}

// The site's page says it is ready, then takes seconds over its first frame,
// as a heavy site does: the splash stays until the page has drawn, so main
// is never seen as an empty dark window.
constexpr const char* kSlowFirstFramePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e site</title></head>
<body style="margin:0;background:#2a9d8f;color:#f1faee;font:16px sans-serif">
<p style="margin:8px">Tolm e2e site, drawn late</p><script>
PAGE_HELPERS
tolmapp.hideSplash();
const until = Date.now() + 5000;
while (Date.now() < until) {}
report('drawn', true);
</script></body></html>)HTML";

TEST_F(ShellE2E, MainIsShownOnceItsPageHasDrawn) {
  serve_page(site, "/", kSlowFirstFramePage);
  auto launcher = start();
  ASSERT_TRUE(eventually([&] { return mapped("main") && !mapped("splash"); })) << log_text();
  const auto [status, colour] = shell_output("'" TOLM_X11_TOOL "' colour main");
  EXPECT_EQ(colour, "#2a9d8f\n") << status;
  screenshot("main.png");
}

}  // namespace
}  // namespace tolm::test
