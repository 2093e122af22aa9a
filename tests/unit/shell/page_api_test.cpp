// The page API as start-up attaches it: the global page scripts in their
// order, and the default window icon.
#include "shell/page_api/page_api.hpp"

#include <gtest/gtest.h>

#include "page_api_fixture.hpp"
#include "shell/web_scripts.hpp"

namespace tolm::shell {
namespace {

class PageApiWiringTest : public test::PageApiTest {};

// Only the first occurrence is replaced. A missing one fails the test, so that a changed config
// cannot leave the test checking nothing.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// Embedded config with only the app JSON swapped, built against the packaged asset set.
Result<appconfig::AppContext> context_with_app_json(const std::string& app_json) {
  auto sources = appconfig::embedded_config_sources();
  sources.app = app_json;
  return appconfig::build_app_context_from_text(sources, appconfig::AssetSet::packaged());
}

// The order matters as well as the set. Each text must be non-empty, so that a missing script is
// not counted as present.
TEST_F(PageApiWiringTest, EveryWindowWithTheBridgeGetsTheSevenScriptsInTheirOrder) {
  std::vector<std::string> expected;
  for (const char* name :
       {"global_core.js", "global_autostart.js", "global_dialog.js", "global_notification.js",
        "global_process.js", "global_store.js", "global_updater.js"}) {
    expected.emplace_back(web_script(name));
    EXPECT_FALSE(expected.back().empty()) << name;
  }
  EXPECT_EQ(desktop.page_scripts, expected);
}

// With global_page_api false the list is empty but is still a success. Renaming the store entry
// shows that a script name is built as "global_" + name + ".js", and that an unknown one is an
// error.
TEST_F(PageApiWiringTest, WithTheGlobalPageApiOffNoScriptIsInjected) {
  const std::string app_json(appconfig::embedded_config_sources().app);
  auto off = context_with_app_json(
      replaced(app_json, "\"global_page_api\": true", "\"global_page_api\": false"));
  ASSERT_TRUE(off) << off.error();
  auto scripts = global_page_scripts(*off);
  ASSERT_TRUE(scripts);
  EXPECT_TRUE(scripts->empty());

  auto unknown =
      context_with_app_json(replaced(app_json, "{ \"name\": \"store\"", "{ \"name\": \"missing\""));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(global_page_scripts(*unknown).error(), "нет сценария страницы global_missing.js");
}

TEST_F(PageApiWiringTest, EveryWindowGetsTheProjectsIconAtTheStandardSize) {
  apply_default_window_icon(*app);
  ASSERT_TRUE(desktop.default_icon);
  EXPECT_EQ(desktop.default_icon->width, kWindowIconSize);
  EXPECT_EQ(desktop.default_icon->height, kWindowIconSize);
  // RGBA is 4 bytes per pixel: 32 × 32 × 4 = 4096 bytes.
  EXPECT_EQ(desktop.default_icon->rgba.size(), 32u * 32u * 4u);
}

TEST_F(PageApiWiringTest, AnIconThatCannotBeLoadedIsAWarning) {
  open_log();
  // Without an app context the icon cannot load: no default icon is set and a warning is logged
  // instead.
  app->context = nullptr;
  apply_default_window_icon(*app);
  EXPECT_FALSE(desktop.default_icon);
  const auto lines = log_messages();
  EXPECT_NE(std::ranges::find(
                lines, "[WARN] значок окна не загружен: конфигурация приложения не загружена"),
            lines.end());
}

}  // namespace
}  // namespace tolm::shell
