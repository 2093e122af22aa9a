// The framework's command table against the permission data, and what the
// bridge answers a page for each framework key.
#include "shell/page_api/framework_commands.hpp"

#include <gtest/gtest.h>

#include <set>

#include "page_api_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;

// Uses PageApiTest's app, desktop and call helpers unchanged.
class FrameworkCommandsTest : public test::PageApiTest {};

// Collects the keys the permission data allows that start with plugin:, the framework's commands;
// a std::set gives a sorted list without duplicates to compare with the table.
std::set<std::string> admitted_framework_keys(const appconfig::AppContext& context) {
  std::set<std::string> keys;
  for (const auto& [key, grants] : context.authority.allowed()) {
    if (key.starts_with("plugin:")) keys.insert(key);
  }
  return keys;
}

TEST_F(FrameworkCommandsTest, TheTableServesExactlyTheAdmittedFrameworkCommands) {
  std::set<std::string> served;
  for (const auto& command : framework_commands()) {
    // insert reports false in second for a name already present, so a name listed twice fails the
    // test.
    EXPECT_TRUE(served.insert(std::string(command.name)).second) << "twice: " << command.name;
  }
  // The table and the permission data must name the same commands: adding one on only one side
  // fails here.
  EXPECT_EQ(served, admitted_framework_keys(*app->context));
  // 118 is the expected count; it changes whenever a command is added or removed.
  EXPECT_EQ(served.size(), 118u);
  // The table must stay sorted by name, checked through a projection on Command::name.
  EXPECT_TRUE(std::ranges::is_sorted(framework_commands(), {}, &Command::name));
}

TEST_F(FrameworkCommandsTest, EveryAdmittedKeyReachesItsBodyFromMain) {
  for (const auto& key : admitted_framework_keys(*app->context)) {
    // Calling it would restart the run, so it is skipped here.
    if (key == "plugin:process|restart") continue;  // ends the run; its own test
    // Each key is called from main with no arguments: a failure such as a missing argument is
    // fine, but not an unknown command or a permission refusal.
    auto answer = call(key);
    if (!answer->ok()) {
      EXPECT_EQ(answer->error().find("not found"), std::string::npos) << key;
      EXPECT_EQ(answer->error().find("not allowed"), std::string::npos) << key;
    }
  }
  // Even plugin:process|exit, called without its code, must fail on the argument and not end the
  // run.
  EXPECT_FALSE(desktop.exit_code) << "a call with no arguments ended the run";
}

TEST_F(FrameworkCommandsTest, PermissionsDecideWhichWindowMayCallWhat) {
  struct Case {
    std::string label;
    std::string url;
    std::string key;
    bool admitted;
  };
  const std::string site = test::kSitePage;
  // The game window may use app, window and tray keys but not dialog, process, notification,
  // updater or autostart; main lacks store and autostart; a page of another origin, or the site
  // over plain http, gets nothing even in main.
  const std::vector<Case> cases = {
      {"main", site, "plugin:app|name", true},
      {"splash", "tolm://localhost/index.html", "plugin:dialog|message", true},
      {test::kGameLabel, site, "plugin:app|version", true},
      {test::kGameLabel, site, "plugin:window|title", true},
      {test::kGameLabel, site, "plugin:tray|new", true},
      {test::kGameLabel, site, "plugin:dialog|open", false},
      {test::kGameLabel, site, "plugin:process|exit", false},
      {test::kGameLabel, site, "plugin:notification|show", false},
      {test::kGameLabel, site, "plugin:updater|check", false},
      {"main", site, "plugin:store|get", false},
      {"main", site, "plugin:store|set", false},
      {"main", site, "plugin:autostart|enable", false},
      {test::kGameLabel, site, "plugin:autostart|is_enabled", false},
      {"main", "https://elsewhere.example/", "plugin:app|name", false},
      {"main", "http://tolm.example/", "plugin:event|emit", false},
  };
  for (const auto& c : cases) {
    auto answer = desktop.invoke(c.label, c.url, c.key, Json::object());
    // Only the exact ACL refusal text is checked, so an admitted call may still fail for another
    // reason.
    ASSERT_TRUE(answer->wait()) << c.key;
    const std::string refusal = "Command " + c.key + " not allowed by ACL";
    if (c.admitted) {
      EXPECT_NE(answer->error(), refusal) << c.label << " " << c.key;
    } else {
      EXPECT_EQ(answer->error(), refusal) << c.label << " " << c.key;
    }
  }
}

TEST_F(FrameworkCommandsTest, ArgumentsAreReadWithTheBridgesTexts) {
  // Argument errors keep the bridge's wording: a missing key, a float where i32 is expected, an
  // integer where a channel is expected.
  EXPECT_EQ(error("plugin:process|exit"),
            "invalid args `code` for command `plugin:process|exit`: command plugin:process|exit "
            "missing required key code");
  EXPECT_EQ(error("plugin:process|exit", {{"code", 1.5}}),
            "invalid args `code` for command `plugin:process|exit`: invalid type: floating point "
            "`1.5`, expected i32");
  EXPECT_EQ(error("plugin:event|listen", {{"event", "e"}, {"handler", 5}}),
            "invalid args `handler` for command `plugin:event|listen`: invalid type: integer `5`, "
            "expected a channel");
  // None of these argument errors ran the exit.
  EXPECT_FALSE(desktop.exit_code);
}

TEST_F(FrameworkCommandsTest, ProcessExitEndsTheRunWithTheCodeAndRestartAsksForANewStart) {
  open_log();
  // exit answers null and records code 3 on the fake desktop without asking for a restart; the
  // restart then comes from splash with no arguments.
  EXPECT_EQ(ok("plugin:process|exit", {{"code", 3}}), Json(nullptr));
  EXPECT_EQ(desktop.exit_code, 3);
  EXPECT_FALSE(desktop.restart_requested());
  EXPECT_EQ(ok_in("splash", "plugin:process|restart", Json::object()), Json(nullptr));
  EXPECT_TRUE(desktop.restart_requested());
  // Both requests are logged with the label of the window that asked.
  const auto lines = log_messages();
  EXPECT_NE(std::ranges::find(lines, "[INFO] process: выход по запросу окна main (код 3)"),
            lines.end());
  EXPECT_NE(std::ranges::find(lines, "[INFO] process: перезапуск по запросу окна splash"),
            lines.end());
}

}  // namespace
}  // namespace tolm::shell
