// The window and webview modules: queries of the caller's or a named window,
// the screens in physical pixels, and the two toggles.
#include "shell/page_api/window_api.hpp"

#include <gtest/gtest.h>

#include "page_api_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;

class WindowApiTest : public test::PageApiTest {
 protected:
  // Main is at (100,50) with a 1280x800 inner size, a (2,30) frame and scale 2, so its physical
  // values are double these logical ones.
  WindowApiTest() {
    auto main = desktop.fake("main");
    main->spec_.title = "Tolm Project";
    main->position = {100, 50};
    main->inner = {1280, 800};
    main->frame = {2, 30};
    main->facts.scale_factor = 2.0;
    main->facts.inner_position = {101, 79};
    main->facts.theme = "dark";
    main->facts.fullscreen = false;
    main->visible = true;
    main->focused = true;
    // Splash keeps its default maximizable trait, yet reads as not maximizable because it cannot
    // be resized.
    auto splash = desktop.fake("splash");
    splash->spec_.resizable = false;
    splash->spec_.minimizable = false;
    // Left is at scale 1 and flagged true; Right starts at logical x 1920 with scale 2, so its
    // physical x is 3840.
    desktop.screens = {
        {"Left", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0, true},
        {"Right", {{1920, 0}, {1280, 1024}}, {{1920, 0}, {1280, 1024}}, 2.0, false},
    };
  }
};

TEST_F(WindowApiTest, QueriesOfTheCallersWindow) {
  // Positions and sizes come scaled by the window's factor. inner_position (101,79) becomes
  // (202,158), position (100,50) becomes (200,100), inner 1280x800 becomes 2560x1600, and inner
  // plus frame, 1282x830, becomes 2564x1660.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"plugin:window|title", "Tolm Project"},
      {"plugin:window|is_visible", true},
      {"plugin:window|is_focused", true},
      {"plugin:window|is_minimized", false},
      {"plugin:window|is_maximized", false},
      {"plugin:window|is_fullscreen", false},
      {"plugin:window|is_decorated", true},
      {"plugin:window|is_resizable", true},
      {"plugin:window|is_maximizable", true},
      {"plugin:window|is_minimizable", true},
      {"plugin:window|is_closable", true},
      {"plugin:window|is_enabled", true},
      {"plugin:window|is_always_on_top", false},
      {"plugin:window|scale_factor", 2.0},
      {"plugin:window|theme", "dark"},
      {"plugin:window|inner_position", {{"x", 202}, {"y", 158}}},
      {"plugin:window|outer_position", {{"x", 200}, {"y", 100}}},
      {"plugin:window|inner_size", {{"width", 2560}, {"height", 1600}}},
      {"plugin:window|outer_size", {{"width", 2564}, {"height", 1660}}},
      {"plugin:window|activity_name", nullptr},
      {"plugin:window|scene_identifier", nullptr},
      {"plugin:webview|webview_position", {{"x", 0}, {"y", 0}}},
      {"plugin:webview|webview_size", {{"width", 2560}, {"height", 1600}}},
  };
  // Queries without a label answer for the calling window, here main.
  for (const auto& [key, expected] : cases) EXPECT_EQ(ok(key), expected) << key;
}

TEST_F(WindowApiTest, ALabelNamesAnotherWindow) {
  // A game window may query the traits of another window named by "label".
  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:window|is_resizable", {{"label", "splash"}}), false);
  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:window|is_minimizable", {{"label", "splash"}}), false);
  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:window|is_maximizable", {{"label", "splash"}}), false);
  EXPECT_EQ(error("plugin:window|title", {{"label", "game-none"}}), "Окно game-none не найдено");
  // Webviews share their window's label, one per window.
  EXPECT_EQ(ok("plugin:window|get_all_windows"), Json({test::kGameLabel, "main", "splash"}));
  EXPECT_EQ(ok("plugin:webview|get_all_webviews"),
            Json({{{"label", test::kGameLabel}, {"windowLabel", test::kGameLabel}},
                  {{"label", "main"}, {"windowLabel", "main"}},
                  {{"label", "splash"}, {"windowLabel", "splash"}}}));
}

TEST_F(WindowApiTest, ScreensAnswerInPhysicalPixels) {
  const Json left = {
      {"name", "Left"},
      {"position", {{"x", 0}, {"y", 0}}},
      {"size", {{"width", 1920}, {"height", 1080}}},
      {"workArea",
       {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1040}}}}},
      {"scaleFactor", 1.0}};
  const Json right = {
      {"name", "Right"},
      {"position", {{"x", 3840}, {"y", 0}}},
      {"size", {{"width", 2560}, {"height", 2048}}},
      {"workArea",
       {{"position", {{"x", 3840}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 2048}}}}},
      {"scaleFactor", 2.0}};
  EXPECT_EQ(ok("plugin:window|available_monitors"), Json({left, right}));
  EXPECT_EQ(ok("plugin:window|primary_monitor"), left);
  EXPECT_EQ(ok("plugin:window|current_monitor"), left);
  // x 2000 lies within Right's logical span of 1920 to 3200, so main's monitor becomes Right.
  desktop.fake("main")->position = {2000, 10};
  EXPECT_EQ(ok("plugin:window|current_monitor"), right);
  // Off every screen: the primary one.
  desktop.fake("main")->position = {-5000, -5000};
  // current_monitor falls back to the primary screen when the window is on none.
  EXPECT_EQ(ok("plugin:window|current_monitor"), left);
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 100}, {"y", 100}}), left);
  // monitor_from_point takes physical coordinates: 4000 lies within Right's physical span of 3840
  // to 6400.
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 4000}, {"y", 100}}), right);
  // Unlike current_monitor, a point on no screen answers null and does not fall back.
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 100}, {"y", -1}}), Json(nullptr));
  desktop.cursor = {1930, 5};
  // The cursor at logical (1930,5) is on Right, so it is scaled by 2 to (3860,10).
  EXPECT_EQ(ok("plugin:window|cursor_position"), Json({{"x", 3860}, {"y", 10}}));
  desktop.screens.clear();
  // With no screens, primary_monitor answers null and available_monitors an empty array.
  EXPECT_EQ(ok("plugin:window|primary_monitor"), Json(nullptr));
  EXPECT_EQ(ok("plugin:window|available_monitors"), Json::array());
}

TEST_F(WindowApiTest, TheTwoTogglesAreTheOnlyChanges) {
  EXPECT_EQ(ok("plugin:window|internal_toggle_maximize"), Json(nullptr));
  // Each toggle flips the state, so two toggles leave main unmaximised.
  EXPECT_EQ(ok("plugin:window|is_maximized"), true);
  ok("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(ok("plugin:window|is_maximized"), false);
  // A window that cannot be resized is not maximised.
  ok("plugin:window|internal_toggle_maximize", {{"label", "splash"}});
  // Toggling maximise on a window that cannot be resized leaves it unmaximised.
  EXPECT_EQ(ok("plugin:window|is_maximized", {{"label", "splash"}}), false);

  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:webview|internal_toggle_devtools"), Json(nullptr));
  EXPECT_TRUE(desktop.fake(test::kGameLabel)->devtools_open);
  EXPECT_FALSE(desktop.fake("main")->devtools_open);
  // Naming one's own label is the same as naming none, so the game window closes its own tools.
  ok_in(test::kGameLabel, "plugin:webview|internal_toggle_devtools", {{"label", test::kGameLabel}});
  EXPECT_FALSE(desktop.fake(test::kGameLabel)->devtools_open);
  // Only a window's own tools: not another window's, whichever asks.
  EXPECT_EQ(
      error_in(test::kGameLabel, "plugin:webview|internal_toggle_devtools", {{"label", "main"}}),
      "Окно game-chess не может открыть инструменты разработчика окна main");
  EXPECT_EQ(error("plugin:webview|internal_toggle_devtools", {{"label", test::kGameLabel}}),
            "Окно main не может открыть инструменты разработчика окна game-chess");
  EXPECT_FALSE(desktop.fake("main")->devtools_open);
  EXPECT_FALSE(desktop.fake(test::kGameLabel)->devtools_open);
}

TEST_F(WindowApiTest, AFailingWindowAnswersItsError) {
  // Operations named in `failing` fail with "<name> failed", and the command answers that text
  // unchanged.
  desktop.fake("main")->failing.insert("traits");
  // A title query fails when "traits" fails, since the title is read from the window's traits.
  EXPECT_EQ(error("plugin:window|title"), "traits failed");
  desktop.fake("main")->failing.insert("toggle_maximize");
  // The toggle fails on its own operation name, and the command answers that text unchanged.
  EXPECT_EQ(error("plugin:window|internal_toggle_maximize"), "toggle_maximize failed");
}

}  // namespace
}  // namespace tolm::shell
