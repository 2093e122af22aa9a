#include "shell/tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include "desktop_service_fakes.hpp"
#include "shell/tray/autostart.hpp"
#include "shell/tray_presence.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

using platform::MenuItemKind;
using platform::MouseButton;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;

class TrayTest : public test::ShellTest {
 protected:
  TrayTest() {
    manage_states();
    make_windows();
    open_log();
    entry = std::make_shared<test::FakeAutostartEntry>();
    app->states.manage(std::make_shared<AutostartState>(AutostartState{entry}));
    // show_shell clears the notifications first: that is how its runs are seen.
    app->shell_seen.brought_up.emplace_back([this](App&) { ++shows; });
  }

  platform::TrayFactory factory() {
    return [this](platform::TraySpec spec) -> Result<std::shared_ptr<platform::Tray>> {
      if (factory_error) return fail(*factory_error);
      tray = std::make_shared<test::FakeTray>(std::move(spec));
      return tray;
    };
  }

  void build() { ASSERT_TRUE(build_tray(*app, factory())); }

  std::shared_ptr<test::FakeAutostartEntry> entry;
  std::shared_ptr<test::FakeTray> tray;
  std::optional<std::string> factory_error;
  int shows = 0;
};

TEST_F(TrayTest, BuildsTheIconTooltipAndMenu) {
  entry->enabled = true;
  build();
  const auto& spec = tray->spec;
  ASSERT_EQ(spec.menu.size(), 4u);
  const std::vector<std::tuple<std::string, MenuItemKind, std::string>> expected = {
      {"show", MenuItemKind::item, "Показать Tolm Project"},
      {"autostart", MenuItemKind::check, "Запускать при входе в систему"},
      {"", MenuItemKind::separator, ""},
      {"quit", MenuItemKind::item, "Выход"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(spec.menu[i].id, std::get<0>(expected[i]));
    EXPECT_EQ(spec.menu[i].kind, std::get<1>(expected[i]));
    EXPECT_EQ(spec.menu[i].text, std::get<2>(expected[i]));
    EXPECT_TRUE(spec.menu[i].enabled);
  }
  EXPECT_TRUE(spec.menu[1].checked);
  EXPECT_EQ(spec.tooltip, "Tolm Project");
  EXPECT_FALSE(spec.menu_on_left_click);
  EXPECT_EQ(spec.icon.width, 32);
  EXPECT_EQ(spec.icon.height, 32);
  ASSERT_EQ(spec.icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < spec.icon.rgba.size(); i += 4) ASSERT_EQ(spec.icon.rgba[i], 0xff);
  EXPECT_EQ(app->states.get<TrayState>().tray, tray);
}

// Whether a tray of the desktop shows the icon is what the tray says as its
// hosts come and go; closing main reads it from TrayPresence.
TEST_F(TrayTest, TheIconShownIsKeptAsTheTrayTellsIt) {
  build();
  EXPECT_FALSE(tray_icon_shown(app->states));
  tray->show_on_screen(true);
  EXPECT_TRUE(tray_icon_shown(app->states));
  EXPECT_TRUE(logged("[INFO] трей: значок показан"));
  tray->show_on_screen(false);
  EXPECT_FALSE(tray_icon_shown(app->states));
  EXPECT_TRUE(logged("[INFO] трей: значок не показан — закрытое окно будет свёрнуто"));
  EXPECT_TRUE(on_main_window_event(*app, platform::WindowEvent::close_requested));
  EXPECT_TRUE(desktop.fake("main")->minimized);
}

TEST_F(TrayTest, TheCheckMarkFollowsTheFacilityAndAnUnreadableEntryLeavesItOff) {
  for (const auto& [enabled, error, checked] :
       std::vector<std::tuple<bool, std::optional<std::string>, bool>>{
           {true, std::nullopt, true}, {false, std::nullopt, false}, {true, "unreadable", false}}) {
    entry->enabled = enabled;
    entry->read_error = error;
    ASSERT_TRUE(build_tray(*app, factory()));
    EXPECT_EQ(tray->spec.menu[1].checked, checked);
  }
}

TEST_F(TrayTest, AFailureToBuildFailsTheStep) {
  factory_error = "значок трея не создан";
  auto built = build_tray(*app, factory());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "значок трея не создан");
}

TEST_F(TrayTest, ShowBringsTheShellUpAndQuitExitsWithZero) {
  build();
  tray->pick("show");
  EXPECT_EQ(shows, 1);
  EXPECT_FALSE(desktop.exit_code);
  tray->pick("quit");
  EXPECT_EQ(desktop.exit_code, 0);
  EXPECT_EQ(shows, 1);
  tray->pick("something-else");
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(entry->calls.empty());
}

TEST_F(TrayTest, TickingAndUntickingChangesTheEntryAndLogsIt) {
  entry->enabled = true;
  build();
  tray->pick("autostart");
  EXPECT_FALSE(entry->enabled);
  EXPECT_FALSE(tray->checks["autostart"]);
  tray->pick("autostart");
  EXPECT_TRUE(entry->enabled);
  EXPECT_EQ(entry->calls, (std::vector<std::string>{"disable", "enable"}));
  EXPECT_EQ(autostart_lines(), (std::vector<std::string>{"[INFO] автозапуск: выключен",
                                                         "[INFO] автозапуск: включён"}));
}

TEST_F(TrayTest, AFailedChangePutsTheMarkBackWithoutAnotherChange) {
  struct Case {
    bool enabled_before;
    std::optional<std::string> enable_error, disable_error;
    std::string call, warning;
  };
  const std::vector<Case> cases = {
      {false, "нет доступа", std::nullopt, "enable",
       "[WARN] автозапуск: Не удалось включить автозапуск: нет доступа"},
      {true, std::nullopt, "занято", "disable",
       "[WARN] автозапуск: Не удалось выключить автозапуск: занято"},
  };
  for (const auto& c : cases) {
    entry->enabled = c.enabled_before;
    entry->enable_error = c.enable_error;
    entry->disable_error = c.disable_error;
    entry->calls.clear();
    build();
    // The toolkit would deliver the restored mark as another pick.
    tray->reenter_on_set = true;
    const auto lines_before = autostart_lines().size();
    tray->pick("autostart");
    EXPECT_EQ(tray->checks["autostart"], c.enabled_before);
    EXPECT_EQ(entry->calls, std::vector<std::string>{c.call});
    const auto lines = autostart_lines();
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_EQ(lines.back(), c.warning);
    // The handler works normally afterwards.
    entry->enable_error.reset();
    entry->disable_error.reset();
    tray->pick("autostart");
    EXPECT_EQ(entry->calls.size(), 2u);
    EXPECT_EQ(entry->enabled, !c.enabled_before);
  }
}

TEST_F(TrayTest, AnUnreadableMarkCountsAsNoMark) {
  entry->enabled = true;
  build();
  tray->fail_reads = true;
  tray->pick("autostart");
  EXPECT_EQ(entry->calls, std::vector<std::string>{"disable"});
}

TEST_F(TrayTest, ADoubleClickOrTheActivationBringsTheShellUpNotAPress) {
  build();
  for (const auto button : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
    tray->spec.on_icon(TrayIconEvent{TrayIconEventKind::click, button});
  }
  tray->spec.on_icon(TrayIconEvent{TrayIconEventKind::enter, std::nullopt});
  tray->spec.on_icon(TrayIconEvent{TrayIconEventKind::move, std::nullopt});
  tray->spec.on_icon(TrayIconEvent{TrayIconEventKind::leave, std::nullopt});
  EXPECT_EQ(shows, 0);
  for (const auto button : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
    tray->spec.on_icon(TrayIconEvent{TrayIconEventKind::double_click, button});
  }
  EXPECT_EQ(shows, 3);
  // The icon's activation (a single left click) does too.
  ASSERT_TRUE(tray->spec.on_activate);
  tray->spec.on_activate();
  EXPECT_EQ(shows, 4);
}

TEST_F(TrayTest, ThePageSwitchingOffLeavesTheMarkUntilTheNextClick) {
  entry->enabled = true;
  build();
  auto answer = app_set_autostart_command(*app, {}, SetAutostartArgs{false});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, base::Json(false));
  EXPECT_TRUE(tray->checks["autostart"]);
  tray->pick("autostart");
  EXPECT_FALSE(tray->checks["autostart"]);
  EXPECT_EQ(entry->calls, (std::vector<std::string>{"disable", "disable"}));
  EXPECT_EQ(autostart_lines().back(), "[INFO] автозапуск: выключен");
}

}  // namespace
}  // namespace tolm::shell
