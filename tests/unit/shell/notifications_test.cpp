/*
 * Tests the notification path of the shell. toast_document builds a fixed toast XML from a title
 * and body, load_toast_document reads one back or refuses text that XML cannot hold, and
 * notification_open_script turns a payload into a script that raises a window event. NotifyTest
 * wires a NotificationsState to fake notifications, sound and tray, drives notify_command, and
 * checks the tags, the literal text, failures, the unread badge, where sounds are found and what a
 * click does. A last suite checks that each name in kSoundNames has a RIFF/WAVE file in the source
 * resources.
 */
#include "shell/tray/notifications.hpp"

#include <gtest/gtest.h>

#include "desktop_service_fakes.hpp"
#include "shell/tray/tray_menu.hpp"
#include "shell/tray/unread_badge.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;

TEST(ToastDocument, HasTheFixedStructure) {
  // Title and body are escaped: "<1>" becomes "&lt;1&gt;" and "&" becomes "&amp;". The toast
  // itself is always silent, because sounds go through the separate sound service.
  EXPECT_EQ(toast_document("Заказ <1>", "готов & ждёт"),
            "<toast><visual><binding template=\"ToastGeneric\">"
            "<text hint-style=\"Title\">Заказ &lt;1&gt;</text>"
            "<text hint-style=\"CaptionSubtle\" hint-wrap=\"true\">готов &amp; ждёт</text>"
            "</binding></visual><audio silent=\"true\"/></toast>");
  // An empty body still yields the second text element, just empty.
  EXPECT_EQ(toast_document("T", ""),
            "<toast><visual><binding template=\"ToastGeneric\"><text hint-style=\"Title\">T</text>"
            "<text hint-style=\"CaptionSubtle\" hint-wrap=\"true\"></text></binding></visual>"
            "<audio silent=\"true\"/></toast>");
}

// Each pair goes through toast_document and then load_toast_document, and must come back byte for
// byte. The cases cover XML specials, a body that already holds "&amp;" (it must stay four literal
// characters), a newline, a whitespace-only title, an emoji and a tab.
TEST(ToastDocument, ReadsBackTheTextsLiterally) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a & b < c > \"d\" 'e'", "&amp; literally"},
      {"Новое сообщение", "строка 1\nстрока 2"},
      {"   ", ""},
      {"😀", "\t"},
  };
  for (const auto& [title, body] : cases) {
    auto text = load_toast_document(toast_document(title, body));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->title, title);
    EXPECT_EQ(text->body, body);
  }
}

// Four titles XML cannot carry, among them a NUL that the length-5 string constructor keeps. Each
// is refused with an error that starts with "toast xml: ".
TEST(ToastDocument, RefusesTextThatXmlCannotHold) {
  for (const std::string& title : std::vector<std::string>{"bell\x07", std::string("nul\0x", 5),
                                                           "bad \xff utf-8", "\xEF\xBF\xBE"}) {
    auto text = load_toast_document(toast_document(title, ""));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("toast xml: ")) << text.error();
  }
}

// Keys come out sorted at every depth and with no spaces: {"b":1,"a":{"d":[2],"c":"ж"}} becomes
// {"a":{"c":"ж","d":[2]},"b":1}, and non-ASCII text is kept as it is.
TEST(NotificationOpenScript, WritesThePayloadCompactWithSortedKeys) {
  EXPECT_EQ(notification_open_script(Json::parse(R"({"b":1,"a":{"d":[2],"c":"ж"}})")),
            "window.dispatchEvent(new CustomEvent('tolm:notification-open',"
            "{detail:{\"a\":{\"c\":\"ж\",\"d\":[2]},\"b\":1}}));");
  EXPECT_EQ(notification_open_script(Json()),
            "window.dispatchEvent(new CustomEvent('tolm:notification-open',{detail:null}));");
  // A string payload holding "</script>" and U+2028 is written into the script unchanged.
  EXPECT_EQ(notification_open_script(Json("</script>\u2028")),
            "window.dispatchEvent(new CustomEvent('tolm:notification-open',"
            "{detail:\"</script>\u2028\"}));");
}

class NotifyTest : public test::ShellTest {
 protected:
  // Unread badge state, notifications wired to fakes, a fake tray as the badge tray, and clearing
  // when the shell is seen, all set up before any test body runs.
  NotifyTest() {
    manage_states();
    make_windows();
    open_log();
    app->states.manage(std::make_shared<UnreadBadgeState>());
    notifications = std::make_shared<test::FakeNotifications>();
    sound = std::make_shared<test::FakeSound>();
    auto state = std::make_shared<NotificationsState>();
    state->desktop = notifications;
    state->sound = sound;
    // Sounds are looked up below this folder; SoundsComeFromTheTwoFoldersInTurn shows the two
    // subfolders and their order.
    state->resource_dir = temp.path() / "app";
    app->states.manage(state);
    platform::TraySpec spec;
    spec.icon = tray_icon_image();
    tray = std::make_shared<test::FakeTray>(std::move(spec));
    store_badge_tray(*app, tray);
    // When the shell comes up, this makes it clear the notifications and the badge, as the click
    // test checks.
    clear_when_shell_seen(*app);
  }

  // Sends notify_command as if window main called it; every part left out stays nullopt in
  // NotifyArgs.
  Answer notify(std::string title, std::optional<std::int32_t> id = std::nullopt,
                std::optional<std::string> sound_name = std::nullopt,
                std::optional<Json> payload = std::nullopt,
                std::optional<std::string> body = std::nullopt) {
    NotifyArgs args;
    args.title = std::move(title);
    args.body = std::move(body);
    args.id = id;
    args.sound = std::move(sound_name);
    args.payload = std::move(payload);
    return notify_command(*app, {"main"}, args);
  }

  // With splash and main both invisible the shell counts as off screen, which the badge and click
  // tests depend on.
  void hide_shell() {
    desktop.fake("splash")->visible = false;
    desktop.fake("main")->visible = false;
  }

  // Only "[WARN]" lines. Callers compare counts before and after a call to find the new ones.
  std::vector<std::string> warnings() {
    std::vector<std::string> lines;
    for (const auto& line : log_messages()) {
      if (line.starts_with("[WARN]")) lines.push_back(line);
    }
    return lines;
  }

  std::shared_ptr<test::FakeNotifications> notifications;
  std::shared_ptr<test::FakeSound> sound;
  std::shared_ptr<test::FakeTray> tray;
};

// Both nullopt and 0 draw from a counter (1, 2, and later 3), so 0 counts as no id. A given id is
// used as is, even -5, which gives "tolm--5". A given id does not advance the counter, so the
// fifth case gets tolm-3.
TEST_F(NotifyTest, IdsComeFromTheCounterUnlessThePageGivesOne) {
  const std::vector<std::pair<std::optional<std::int32_t>, std::string>> cases = {
      {std::nullopt, "tolm-1"}, {0, "tolm-2"},   {7, "tolm-7"}, {7, "tolm-7"},
      {std::nullopt, "tolm-3"}, {-5, "tolm--5"},
  };
  for (const auto& [id, tag] : cases) {
    // Cleared each round, so each case expects exactly one remove followed by one show.
    notifications->calls.clear();
    ASSERT_EQ(notify("t", id), Json(nullptr));
    // An earlier notification with the tag leaves before the new one shows.
    EXPECT_EQ(notifications->calls,
              (std::vector<std::string>{"remove:tolm-hub/" + tag, "show:tolm-hub/" + tag}));
  }
}

// The fake receives the text unescaped; a missing body arrives as an empty string.
TEST_F(NotifyTest, TitleAndBodyShowLiterally) {
  ASSERT_TRUE(notify("A & <B> \"C\"", std::nullopt, std::nullopt, std::nullopt, "it's <i>"));
  ASSERT_TRUE(notify("no body"));
  ASSERT_EQ(notifications->shown.size(), 2u);
  EXPECT_EQ(notifications->shown[0].title, "A & <B> \"C\"");
  EXPECT_EQ(notifications->shown[0].body, "it's <i>");
  EXPECT_EQ(notifications->shown[1].body, "");
}

// The shell is hidden and a sound file exists, so only a show that succeeds would set the badge
// and play the sound. A failed show gives neither, and yields one error and one warning.
TEST_F(NotifyTest, AFailedNotificationIsAnsweredAndLoggedWithoutBadgeOrSound) {
  hide_shell();
  test::write_file(temp.path() / "app/sounds/ping.wav", "RIFF");
  notifications->show_error = "сервер уведомлений недоступен";
  auto answer = notify("t", std::nullopt, "ping");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "toast show: сервер уведомлений недоступен");
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "[WARN] notify toast: toast show: сервер уведомлений недоступен"});
  EXPECT_FALSE(unread_badge_state(*app).unread);
  EXPECT_TRUE(tray->calls.empty());
  EXPECT_TRUE(sound->calls.empty());

  // Once show works again, a title with a control byte still fails, this time at the XML check.
  notifications->show_error.reset();
  auto bad = notify("bell\x07");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("toast xml: "));
}

// While the shell is on screen there is no badge at all. Off screen, two notifications cause just
// one set_icon and one tooltip change.
TEST_F(NotifyTest, TheBadgeIsSetOnceWhileTheShellIsOffScreen) {
  ASSERT_TRUE(notify("on screen"));
  EXPECT_FALSE(unread_badge_state(*app).unread);
  EXPECT_TRUE(tray->calls.empty());
  hide_shell();
  ASSERT_TRUE(notify("first"));
  ASSERT_TRUE(notify("second"));
  EXPECT_TRUE(unread_badge_state(*app).unread);
  EXPECT_EQ(tray->calls,
            (std::vector<std::string>{"set_icon", "set_tooltip:Tolm Project — есть уведомления"}));
  EXPECT_EQ(tray->icon, tray_badge_image(tray_icon_image(), true));
}

// Lookup tries sounds/ first, then resources/sounds/. "ping" exists in both and is taken from
// sounds/, while "shop" is found only in resources/sounds/. "mention" exists only as a folder, so
// it warns as not found just like "message". "PING", "../ping" and "" play nothing and warn
// nothing. Every play is preceded by a stop.
TEST_F(NotifyTest, SoundsComeFromTheTwoFoldersInTurn) {
  const auto app_dir = temp.path() / "app";
  test::write_file(app_dir / "sounds/ping.wav", "RIFF");
  test::write_file(app_dir / "resources/sounds/ping.wav", "RIFF");
  test::write_file(app_dir / "resources/sounds/shop.wav", "RIFF");
  std::filesystem::create_directories(app_dir / "sounds/mention.wav");  // a folder, not a file
  struct Case {
    std::string name;
    std::vector<std::string> calls;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {"ping", {"stop", "play:" + (app_dir / "sounds/ping.wav").string()}, std::nullopt},
      {"shop", {"stop", "play:" + (app_dir / "resources/sounds/shop.wav").string()}, std::nullopt},
      {"message", {}, "[WARN] notify sound: файл не найден (message)"},
      {"mention", {}, "[WARN] notify sound: файл не найден (mention)"},
      {"PING", {}, std::nullopt},
      {"../ping", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    sound->calls.clear();
    const auto before = warnings().size();
    ASSERT_TRUE(notify("t", std::nullopt, c.name));
    EXPECT_EQ(sound->calls, c.calls) << c.name;
    const auto lines = warnings();
    if (c.warning) {
      ASSERT_EQ(lines.size(), before + 1) << c.name;
      EXPECT_EQ(lines.back(), *c.warning);
    } else {
      EXPECT_EQ(lines.size(), before) << c.name;
    }
  }
  // A failing player is only a warning that names the file; notify still succeeds.
  sound->fail_play = true;
  ASSERT_TRUE(notify("t", std::nullopt, "ping"));
  EXPECT_EQ(warnings().back(), "[WARN] notify sound: libcanberra: no audio device (" +
                                   (app_dir / "sounds/ping.wav").string() + ")");
}

// A click posts its work to the event loop: nothing runs until desktop.drain. It then evaluates
// the sorted-payload event once in main, brings the shell up (clear_all), drops the badge and
// restores the tooltip.
TEST_F(NotifyTest, AClickBringsTheShellUpAndHandsThePayloadToMain) {
  hide_shell();
  ASSERT_TRUE(
      notify("t", std::nullopt, std::nullopt, Json::parse(R"({"b":1,"a":{"d":[2],"c":"ж"}})")));
  ASSERT_TRUE(notify("no payload", std::nullopt, std::nullopt, Json()));
  ASSERT_EQ(notifications->shown.size(), 2u);
  auto main = desktop.fake("main");
  notifications->calls.clear();

  notifications->shown[0].on_activated();
  EXPECT_TRUE(main->evals.empty());  // handed to the event loop, not run here
  desktop.drain();
  const std::string script =
      "window.dispatchEvent(new CustomEvent('tolm:notification-open',"
      "{detail:{\"a\":{\"c\":\"ж\",\"d\":[2]},\"b\":1}}));";
  EXPECT_EQ(std::count(main->evals.begin(), main->evals.end(), script), 1);
  // The shell came up: notifications cleared, badge gone.
  EXPECT_EQ(notifications->calls, std::vector<std::string>{"clear_all"});
  EXPECT_FALSE(unread_badge_state(*app).unread);
  EXPECT_EQ(tray->tooltip, "Tolm Project");

  // Each activation finds the payload again.
  notifications->shown[0].on_activated();
  // The same payload is delivered again, so an activation does not consume it.
  desktop.drain();
  EXPECT_EQ(std::count(main->evals.begin(), main->evals.end(), script), 2);

  // A null payload is none: the shell comes up, no event.
  const auto evals = main->evals.size();
  notifications->shown[1].on_activated();
  desktop.drain();
  // One notifications call per activation so far, three in total.
  EXPECT_EQ(notifications->calls.size(), 3u);
  // The null-payload click adds no open event to main.
  for (std::size_t i = evals; i < main->evals.size(); ++i) {
    EXPECT_EQ(main->evals[i].find("tolm:notification-open"), std::string::npos);
  }
}

// Registration hands the fake a callback that reads extra["payload"]. A payload that is present
// but null still raises an event with detail:null. Data without that key, or no data at all,
// raises none.
TEST_F(NotifyTest, TheFacilitysCallbackTakesThePayloadFromTheExtraData) {
  app->services.register_notification_action = &register_notification_action;
  ASSERT_TRUE(app->services.register_notification_action(*app));
  ASSERT_TRUE(notifications->action_callback);
  auto main = desktop.fake("main");
  const auto events = [&] {
    std::vector<std::string> out;
    for (const auto& script : main->evals) {
      if (script.find("tolm:notification-open") != std::string::npos) out.push_back(script);
    }
    return out;
  };
  platform::NotificationData with_null;
  with_null.extra["payload"] = Json();
  notifications->action_callback(with_null);
  desktop.drain();
  ASSERT_EQ(events().size(), 1u);
  EXPECT_NE(events()[0].find("{detail:null}"), std::string::npos);

  platform::NotificationData without;
  without.extra["other"] = Json(1);
  notifications->action_callback(without);
  notifications->action_callback(std::nullopt);
  desktop.drain();
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(NotifyTest, NotifyIsReachedThroughTheBridge) {
  // The site origin must match the page URL before the bridge accepts "notify". A null body is
  // allowed, and id 12 gives tag tolm-12.
  app->site = *parse_site_origin("https://tolm.example");
  auto answer = desktop.invoke("main", "https://tolm.example/", "notify",
                               {{"title", "Привет"}, {"body", nullptr}, {"id", 12}});
  ASSERT_TRUE(answer->wait());
  ASSERT_TRUE(answer->ok()) << answer->error();
  EXPECT_EQ(answer->value(), Json(nullptr));
  ASSERT_EQ(notifications->shown.size(), 1u);
  EXPECT_EQ(notifications->shown[0].tag, "tolm-12");
  EXPECT_EQ(notifications->shown[0].title, "Привет");
}

}  // namespace
}  // namespace tolm::shell

namespace tolm::shell {
namespace {

// Each file must be longer than 44 bytes, the size of the canonical WAV header. It must hold
// "RIFF" at offset 0 and "WAVE" at offset 8, as the RIFF layout requires.
TEST(SoundFiles, EveryNameHasAWaveFileInTheResources) {
  for (const auto name : kSoundNames) {
    const auto file =
        std::filesystem::path(TOLM_SOURCE_DIR) / "resources/sounds" / (std::string(name) + ".wav");
    const std::string content = test::read_file(file);
    ASSERT_GT(content.size(), 44u) << name;
    EXPECT_EQ(content.substr(0, 4), "RIFF") << name;
    EXPECT_EQ(content.substr(8, 4), "WAVE") << name;
  }
}

}  // namespace
}  // namespace tolm::shell
