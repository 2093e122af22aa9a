// The tray module: icons made by pages, found and removed by id, changed on
// request, their clicks and menu picks handed to the page.
#include "shell/page_api/tray_api.hpp"

#include <gtest/gtest.h>

#include "desktop_service_fakes.hpp"
#include "page_api_fixture.hpp"
#include "shell/tray/tray_menu.hpp"

namespace tolm::shell {
namespace {

using base::Json;

// Replaces the tray factory so that each created tray is a FakeTray kept in made, or a failure
// while refuse is set. Tests can then inspect what the page API built.
class TrayApiTest : public test::PageApiTest {
 protected:
  TrayApiTest() {
    app->desktop_parts.tray_factory =
        [this](platform::TraySpec spec) -> Result<std::shared_ptr<platform::Tray>> {
      // This text is expected inside the page API's own creation error (see
      // AnIconTheDesktopRefusesLeavesNoTrace).
      if (refuse) return fail("нет области уведомлений");
      auto tray = std::make_shared<test::FakeTray>(std::move(spec));
      made.push_back(tray);
      return tray;
    };
  }

  // Creates a tray from the given window (main by default) with handler channel 90, so the tray's
  // icon events are pushed on channel 90.
  Json make(Json options = Json::object(), const std::string& label = "main") {
    return ok_in(label, "plugin:tray|new",
                 {{"options", std::move(options)}, {"handler", channel(90)}});
  }

  std::vector<std::shared_ptr<test::FakeTray>> made;
  bool refuse = false;
};

// The options reach the spec: the image resource becomes the icon, tooltip and title pass through,
// and showMenuOnLeftClick false clears menu_on_left_click. When the option is absent,
// menu_on_left_click is true.
TEST_F(TrayApiTest, APageMakesASecondIconWithItsOptions) {
  open_log();
  const Json image = ok("plugin:image|new", {{"rgba", "AQIDBA=="}, {"width", 1}, {"height", 1}});
  const Json tray = make({{"id", "events"},
                          {"icon", image},
                          {"tooltip", "События"},
                          {"title", "T"},
                          {"showMenuOnLeftClick", false}});
  EXPECT_EQ(tray.at("id"), "events");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->icon, (platform::Image{1, 1, {1, 2, 3, 4}}));
  EXPECT_EQ(made[0]->tooltip, "События");
  EXPECT_EQ(made[0]->title, "T");
  EXPECT_FALSE(made[0]->spec.menu_on_left_click);
  // Without an icon: the project's logo; without an id: one is made up.
  const Json plain = make();
  EXPECT_EQ(made[1]->icon, tray_icon_image());
  EXPECT_TRUE(made[1]->spec.menu_on_left_click);
  EXPECT_TRUE(plain.at("id").get<std::string>().starts_with("tray-"));
  // The duplicate id is rejected before the factory is called, so made stays at two.
  EXPECT_EQ(error("plugin:tray|new", {{"options", {{"id", "events"}}}}),
            "Значок трея events уже существует");
  EXPECT_EQ(made.size(), 2u);
  const auto lines = log_messages();
  EXPECT_NE(std::ranges::find(lines, "[INFO] tray: значок events создан окном main"), lines.end());
}

// Icon events go to the tray's channel 90 with type, id and button. A menu pick goes to the item's
// own channel 91 with only its id.
TEST_F(TrayApiTest, ClicksReachTheHandlerAndMenuPicksTheItems) {
  const Json item =
      ok("plugin:menu|new",
         {{"kind", "MenuItem"}, {"options", {{"id", "show"}}}, {"handler", channel(91)}});
  const Json menu =
      ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {item["rid"]}}}}});
  make({{"id", "t"}, {"menu", menu["rid"]}});
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(made[0]->spec.menu.size(), 1u);
  made[0]->spec.on_icon({platform::TrayIconEventKind::click, platform::MouseButton::left});
  made[0]->spec.on_icon({platform::TrayIconEventKind::double_click, platform::MouseButton::right});
  // on_menu receives the tray and the entry id built into the spec, and the API maps that id back
  // to the item's channel.
  made[0]->spec.on_menu(*made[0], made[0]->spec.menu[0].id);
  EXPECT_EQ(pushed("main"), (std::vector<std::pair<std::uint64_t, Json>>{
                                {90, {{"type", "Click"}, {"id", "t"}, {"button", "Left"}}},
                                {90, {{"type", "DoubleClick"}, {"id", "t"}, {"button", "Right"}}},
                                {91, {{"id", "show"}}}}));
}

// Each setter reaches the fake and is recorded in calls. A null icon restores the default image
// and a null tooltip sends an empty one. set_icon_as_template and set_temp_dir_path return null
// and record no call on the tray.
TEST_F(TrayApiTest, ChangesReachTheIcon) {
  const auto rid = make({{"id", "t"}}).at("rid");
  const Json image = ok("plugin:image|new", {{"rgba", "BQYHCA=="}, {"width", 1}, {"height", 1}});
  const Json check = ok("plugin:menu|new", {{"kind", "Check"}, {"options", {{"text", "x"}}}});
  const Json menu =
      ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {check["rid"]}}}}});
  ok("plugin:tray|set_icon", {{"rid", rid}, {"icon", image}});
  EXPECT_EQ(made[0]->icon, (platform::Image{1, 1, {5, 6, 7, 8}}));
  ok("plugin:tray|set_icon_with_as_template",
     {{"rid", rid}, {"icon", nullptr}, {"asTemplate", true}});
  EXPECT_EQ(made[0]->icon, tray_icon_image());
  ok("plugin:tray|set_menu", {{"rid", rid}, {"menu", menu["rid"]}});
  ASSERT_EQ(made[0]->spec.menu.size(), 1u);
  EXPECT_EQ(made[0]->spec.menu[0].kind, platform::MenuItemKind::check);
  ok("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "a"}});
  ok("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", nullptr}});
  ok("plugin:tray|set_title", {{"rid", rid}, {"title", "b"}});
  ok("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}});
  ok("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}});
  EXPECT_EQ(ok("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}),
            Json(nullptr));
  EXPECT_EQ(ok("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "/tmp"}}), Json(nullptr));
  EXPECT_EQ(made[0]->calls,
            (std::vector<std::string>{"set_icon", "set_icon", "set_menu", "set_tooltip:a",
                                      "set_tooltip:", "set_title:b", "set_visible:false",
                                      "set_menu_on_left_click:false"}));
  // A null menu clears the menu; a resource that is not a menu is refused with its id in the
  // message.
  ok("plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}});
  EXPECT_TRUE(made[0]->spec.menu.empty());
  EXPECT_EQ(error("plugin:tray|set_menu", {{"rid", rid}, {"menu", check["rid"]}}),
            "Ресурс " + check["rid"].dump() + " не меню");
}

// After a reload the icon survives, but nothing is pushed to the old document's handler channels.
TEST_F(TrayApiTest, ClicksAndPicksReachOnlyTheDocumentThatMadeTheIcon) {
  const Json item =
      ok("plugin:menu|new",
         {{"kind", "MenuItem"}, {"options", {{"id", "show"}}}, {"handler", channel(91)}});
  const Json menu =
      ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {item["rid"]}}}}});
  make({{"id", "t"}, {"menu", menu["rid"]}});
  ASSERT_EQ(made.size(), 1u);
  // The site's icon lives on into the next document, its channels do not.
  ASSERT_TRUE(desktop.fake("main")->reload());
  made[0]->spec.on_icon({platform::TrayIconEventKind::click, platform::MouseButton::left});
  made[0]->spec.on_menu(*made[0], made[0]->spec.menu[0].id);
  EXPECT_TRUE(pushed("main").empty());
}

// A reload drops the rid while the icon lives on, and get_by_id returns a fresh numeric rid for a
// known id or null. remove_by_id returns true the first time and false after. A rid obtained
// before removal then reports the icon as removed.
TEST_F(TrayApiTest, TheSitesTraysOutliveItsPageAndAreFoundAndRemovedById) {
  const auto rid = make({{"id", "t"}}).at("rid");
  std::weak_ptr<test::FakeTray> icon = made[0];
  made.clear();
  // A new document: the handle goes, the icon stays.
  ASSERT_TRUE(desktop.fake("main")->reload());
  EXPECT_FALSE(icon.expired());
  EXPECT_EQ(error("plugin:tray|set_visible", {{"rid", rid}, {"visible", true}}),
            "Ресурс " + rid.dump() + " не найден");
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "nothing"}}), Json(nullptr));
  const Json found = ok("plugin:tray|get_by_id", {{"id", "t"}});
  ASSERT_TRUE(found.is_number_unsigned());
  EXPECT_EQ(ok("plugin:tray|set_tooltip", {{"rid", found}, {"tooltip", "g"}}), Json(nullptr));
  EXPECT_EQ(ok("plugin:tray|remove_by_id", {{"id", "t"}}), true);
  EXPECT_TRUE(icon.expired());
  EXPECT_EQ(ok("plugin:tray|remove_by_id", {{"id", "t"}}), false);
  EXPECT_EQ(error("plugin:tray|set_tooltip", {{"rid", found}, {"tooltip", "g"}}),
            "Значок трея t удалён");
}

// Trays are kept per window: a game window can neither see nor remove the site's, and may hold at
// most kMaxPageTrays. made ends up as the site tray, kMaxPageTrays game trays, then site-2. A
// reload of the game window therefore frees exactly indices 1 to kMaxPageTrays.
TEST_F(TrayApiTest, AGameWindowHasAFewTraysOfItsOwnThatGoWithItsPage) {
  make({{"id", "site"}});
  // Another window's trays are not there for it.
  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:tray|get_by_id", {{"id", "site"}}), Json(nullptr));
  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:tray|remove_by_id", {{"id", "site"}}), false);
  EXPECT_EQ(made.size(), 1u);

  for (std::size_t i = 0; i < kMaxPageTrays; ++i) make(Json::object(), test::kGameLabel);
  EXPECT_EQ(error_in(test::kGameLabel, "plugin:tray|new", {{"options", Json::object()}}),
            "Окно game-chess уже держит 8 значков трея");
  ASSERT_EQ(made.size(), kMaxPageTrays + 1);
  // The site still makes its own.
  make({{"id", "site-2"}});
  std::vector<std::weak_ptr<test::FakeTray>> icons(made.begin(), made.end());
  made.clear();

  // A new document in the game window takes its trays along, not the site's.
  ASSERT_TRUE(desktop.fake(test::kGameLabel)->reload());
  EXPECT_FALSE(icons.front().expired());
  EXPECT_FALSE(icons.back().expired());
  for (std::size_t i = 1; i <= kMaxPageTrays; ++i) EXPECT_TRUE(icons[i].expired()) << i;
  // Once its old trays are gone, the game window can make new ones.
  make(Json::object(), test::kGameLabel);
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "site"}}).is_number_unsigned(), true);
}

// Closing the rid through the resources plugin destroys the icon and frees its id.
TEST_F(TrayApiTest, ClosingTheHandleRemovesTheIcon) {
  const auto rid = make({{"id", "t"}}).at("rid");
  std::weak_ptr<test::FakeTray> icon = made[0];
  made.clear();
  ok("plugin:resources|close", {{"rid", rid}});
  EXPECT_TRUE(icon.expired());
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "t"}}), Json(nullptr));
}

// A factory failure registers nothing, so the same id works once the desktop accepts the tray.
TEST_F(TrayApiTest, AnIconTheDesktopRefusesLeavesNoTrace) {
  refuse = true;
  EXPECT_EQ(error("plugin:tray|new", {{"options", {{"id", "t"}}}}),
            "Значок трея не создан: нет области уведомлений");
  refuse = false;
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "t"}}), Json(nullptr));
  EXPECT_EQ(make({{"id", "t"}}).at("id"), "t");
}

}  // namespace
}  // namespace tolm::shell
