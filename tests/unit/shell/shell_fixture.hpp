#pragma once
// A shell application on the fake desktop, with the user's folders in a
// temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "launcher/launcher_state.hpp"
#include "shell/app.hpp"
#include "shell/bridge/command_bridge.hpp"
#include "shell/site_version_state.hpp"
#include "shell/startup.hpp"
#include "shell/windows/windows.hpp"
#include "shell/wiring.hpp"
#include "support/fake_desktop.hpp"
#include "support/temp_dir.hpp"

namespace tolm::test {

inline std::shared_ptr<const appconfig::AppContext> shared_context() {
  static const auto context = [] {
    auto built = shell::build_context_on_large_stack();
    EXPECT_TRUE(built.has_value()) << built.error();
    return built.value_or(nullptr);
  }();
  return context;
}

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    app = std::make_unique<shell::App>(desktop, runtime, clock);
    app->context = shared_context();
    app->commands = shell::make_command_table();
    desktop.set_invoke_handler(
        [this](platform::InvokeCall call) { shell::handle_invoke(*app, std::move(call)); });
  }
  // Tasks the shell spawned end before the application they use goes.
  ~ShellTest() override { runtime.shutdown(); }

  // The states run hands over, as run would for this mode.
  void manage_states(bool tray_only = false) {
    app->tray_only = tray_only;
    app->states.manage(std::make_shared<shell::ShellState>(!tray_only));
    app->states.manage(std::make_shared<shell::SiteVersionState>("https://tolm.example"));
    app->states.manage(std::make_shared<launcher::LauncherState>());
  }

  // The two windows as set-up leaves them in a normal start.
  void make_windows() {
    platform::WindowSpec main;
    main.label = "main";
    main.visible = false;
    main.inner_size = {1280, 800};
    ASSERT_TRUE(desktop.create_window(main));
    platform::WindowSpec splash;
    splash.label = "splash";
    splash.visible = true;
    splash.inner_size = {1280, 800};
    ASSERT_TRUE(desktop.create_window(splash));
    desktop.clear_trace();
  }

  void open_log() { base::init_log(base::app_log_dir()); }

  std::vector<std::string> log_messages() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_path()));
    for (std::string line; std::getline(in, line);) {
      // "YYYY-MM-DD HH:MM:SS " then the level and the message.
      lines.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return lines;
  }
  std::filesystem::path log_path() {
    return temp.path() / "state/ru.tolm.project/logs/launcher.log";
  }
  // The log's lines about autostart.
  std::vector<std::string> autostart_lines() {
    std::vector<std::string> lines;
    for (const auto& line : log_messages()) {
      if (line.find("автозапуск") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // Whether the log holds this line.
  bool logged(const std::string& text) {
    const auto lines = log_messages();
    return std::ranges::find(lines, text) != lines.end();
  }
  // Whether the desktop's trace holds this entry.
  bool traced(const std::string& entry) {
    const auto trace = desktop.trace();
    return std::ranges::find(trace, entry) != trace.end();
  }

  shell::ShellState& shell_state() { return app->states.get<shell::ShellState>(); }

  TempDir temp;
  ScopedEnv state_home{"XDG_STATE_HOME", (temp.path() / "state").c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", (temp.path() / "data").c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", (temp.path() / "cache").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (temp.path() / "config").c_str()};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (temp.path() / "run").c_str()};
  ScopedEnv site_url{"TOLM_APP_URL", nullptr};
  FakeDesktop desktop;
  base::Runtime runtime{2, 2};
  base::ManualClock clock;
  std::unique_ptr<shell::App> app;
};

}  // namespace tolm::test
