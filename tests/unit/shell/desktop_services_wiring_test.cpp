// Start-up with the tray, start-at-logon, badge and notification hooks of
// this build filled in, on the fake desktop: only the desktop's tray,
// notification service and sound player and the presence thread are fakes.
#include <gtest/gtest.h>

#include "desktop_service_fakes.hpp"
#include "platform/autostart_entry.hpp"
#include "shell/clients/presence.hpp"
#include "shell/tray/autostart.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/tray/tray_menu.hpp"
#include "shell/tray/unread_badge.hpp"
#include "shell/wiring.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

class WiringTest : public test::ShellTest {
 protected:
  WiringTest() {
    app->services = default_shell_services();

    // The parts that need a display, a bus or a thread for the whole process.
    notifications = std::make_shared<test::FakeNotifications>();
    app->desktop_parts.notifications = notifications;
    app->desktop_parts.sound = std::make_shared<test::FakeSound>();
    app->desktop_parts.tray_factory =
        [this](platform::TraySpec spec) -> Result<std::shared_ptr<platform::Tray>> {
      tray = std::make_shared<test::FakeTray>(std::move(spec));
      return tray;
    };
    app->services.init_presence = [this](App&) { ++presence_inits; };
    // The network loops are tested on their own.
    app->services.manage_updater_state = nullptr;
    app->services.spawn_update_check_loop = nullptr;
    app->services.spawn_site_version_watch = nullptr;
  }

  // What run does before the event loop.
  void register_services() {
    ASSERT_TRUE(app->services.register_notifications(*app));
    ASSERT_TRUE(app->services.register_autostart(*app));
    manage_states();
    app->services.manage_unread_badge_state(*app);
  }

  std::shared_ptr<test::FakeNotifications> notifications;
  std::shared_ptr<test::FakeTray> tray;
  int presence_inits = 0;
};

TEST_F(WiringTest, AFreshProfileStartsWithAutostartOnAndTheTrayBuilt) {
  register_services();
  ASSERT_TRUE(setup_shell(*app));
  EXPECT_EQ(presence_inits, 1);
  ASSERT_TRUE(notifications->action_callback);

  // The autostart file of this program, with the tray-only switch.
  const auto file = temp.path() / "config/autostart/ru.tolm.project.desktop";
  const std::string text = test::read_file(file);
  EXPECT_NE(text.find(" --autostart\n"), std::string::npos) << text;
  EXPECT_EQ(app->store().get("autostartInitialized"), base::Json(true));
  EXPECT_EQ(app->store().get("autostartPromptDone"), base::Json(true));
  const auto lines = log_messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[INFO] автозапуск: включён по умолчанию при первом запуске"),
            lines.end());

  // The mark shows it; the badge has the tray.
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->spec.menu[1].checked);
  EXPECT_EQ(unread_badge_state(*app).tray, tray);

  // The commands answer the same entry.
  auto answer = desktop.invoke("main", app->site.url, "app_set_autostart", {{"enabled", false}});
  ASSERT_TRUE(answer->wait());
  EXPECT_EQ(answer->value(), base::Json(false));
  EXPECT_FALSE(std::filesystem::exists(file));

  // A notification with the shell hidden sets the badge; the tray brings the
  // shell back and clears both.
  desktop.fake("splash")->visible = false;
  auto notified = desktop.invoke("main", app->site.url, "notify", {{"title", "t"}});
  ASSERT_TRUE(notified->wait());
  ASSERT_TRUE(notified->ok()) << notified->error();
  EXPECT_EQ(tray->tooltip, "Tolm Project — есть уведомления");
  tray->spec.on_icon({platform::TrayIconEventKind::double_click, platform::MouseButton::left});
  EXPECT_EQ(tray->tooltip, "Tolm Project");
  EXPECT_EQ(notifications->calls.back(), "clear_all");
}

TEST_F(WiringTest, ALaterStartKeepsTheUsersChoice) {
  register_services();
  ASSERT_TRUE(setup_shell(*app));
  ASSERT_TRUE(set_autostart(*app, false));

  test::FakeDesktop second_desktop;
  App second(second_desktop, runtime, clock);
  second.context = app->context;
  second.desktop_parts = app->desktop_parts;
  second.services = app->services;
  ASSERT_TRUE(second.services.register_notifications(second));
  ASSERT_TRUE(second.services.register_autostart(second));
  second.states.manage(std::make_shared<ShellState>(true));
  second.states.manage(std::make_shared<SiteVersionState>("https://tolm.example"));
  second.states.manage(std::make_shared<launcher::LauncherState>());
  second.services.manage_unread_badge_state(second);
  ASSERT_TRUE(setup_shell(second));
  EXPECT_FALSE(is_autostart_enabled(second));
  EXPECT_FALSE(tray->spec.menu[1].checked);
}

}  // namespace
}  // namespace tolm::shell
