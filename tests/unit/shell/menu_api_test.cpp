// The menu module: menus and items by id, their tree, a popup over a window
// and what a pick does.
#include "shell/page_api/menu_api.hpp"

#include <gtest/gtest.h>

#include "page_api_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;
using platform::MenuItemKind;

// Fixture for the menu module: nodes are created through plugin:menu|new in a given window and
// addressed afterwards by the resource id it answers.
class MenuApiTest : public test::PageApiTest {
 protected:
  // Makes a node; its resource id.
  std::uint32_t make(const std::string& kind, Json options = Json::object(),
                     std::optional<std::uint64_t> handler = std::nullopt,
                     const std::string& label = "main") {
    // A handler, when given, is passed as a page channel; picks of the item are pushed to that
    // channel.
    Json args = {{"kind", kind}, {"options", std::move(options)}};
    if (handler) args["handler"] = channel(*handler);
    const Json made = ok_in(label, "plugin:menu|new", args);
    EXPECT_TRUE(made.contains("rid") && made.contains("id")) << made.dump();
    // Yields 0 when the answer has no rid; the expectation above has already recorded that
    // failure.
    return made.value("rid", 0u);
  }
  // Answers one entry per direct child, each holding rid, kind and id.
  Json items(std::uint32_t rid) { return ok("plugin:menu|items", {{"rid", rid}}); }
  std::vector<std::string> item_ids(std::uint32_t rid) {
    std::vector<std::string> ids;
    for (const auto& item : items(rid)) ids.push_back(item.at("id").get<std::string>());
    return ids;
  }
};

TEST_F(MenuApiTest, ItemsKeepTheirOptionsAndChangeOnRequest) {
  const auto item =
      make("MenuItem", {{"id", "open"}, {"text", "Открыть"}, {"accelerator", "Ctrl+O"}});
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", item}}), "Открыть");
  EXPECT_EQ(ok("plugin:menu|is_enabled", {{"rid", item}}), true);
  ok("plugin:menu|set_text", {{"rid", item}, {"text", "Open"}});
  ok("plugin:menu|set_enabled", {{"rid", item}, {"enabled", false}});
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", item}}), "Open");
  EXPECT_EQ(ok("plugin:menu|is_enabled", {{"rid", item}}), false);
  // Clearing the accelerator with null is accepted and answers null.
  EXPECT_EQ(ok("plugin:menu|set_accelerator", {{"rid", item}, {"accelerator", nullptr}}),
            Json(nullptr));
  // A plain MenuItem has no check mark and no icon, so both calls are refused with its rid in the
  // text.
  EXPECT_EQ(error("plugin:menu|is_checked", {{"rid", item}}),
            "Пункт " + std::to_string(item) + " не флажок");
  EXPECT_EQ(error("plugin:menu|set_icon", {{"rid", item}, {"icon", nullptr}}),
            "У пункта " + std::to_string(item) + " нет значка");

  const auto check = make("Check", {{"text", "Звук"}, {"checked", true}});
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", check}}), true);
  ok("plugin:menu|set_checked", {{"rid", check}, {"checked", false}});
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", check}}), false);

  // A 1x1 image made through the image module serves as the icon of the Icon item below.
  const Json image = ok("plugin:image|new", {{"rgba", "AQIDBA=="}, {"width", 1}, {"height", 1}});
  const auto icon = make("Icon", {{"text", "С картинкой"}, {"icon", image}});
  EXPECT_EQ(ok("plugin:menu|set_icon", {{"rid", icon}, {"icon", nullptr}}), Json(nullptr));

  const auto copy = make("Predefined", {{"item", "Copy"}});
  // A predefined item gets its text from the shell, not from the page.
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", copy}}), "Копировать");
  // Some predefined items are refused on this desktop, and "Window" is not an accepted kind.
  EXPECT_EQ(error("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "About"}}}}),
            "Пункт меню About на этом рабочем столе не поддерживается");
  EXPECT_EQ(error("plugin:menu|new", {{"kind", "Window"}}), "Недопустимое значение kind: Window");
  // Ids are made up when the page gives none, and differ.
  const Json a = ok("plugin:menu|new", {{"kind", "MenuItem"}});
  const Json b = ok("plugin:menu|new", {{"kind", "MenuItem"}});
  EXPECT_NE(a.at("id"), b.at("id"));
}

TEST_F(MenuApiTest, MenusHoldItemsInOrderAndNeverThemselves) {
  const auto a = make("MenuItem", {{"id", "a"}});
  const auto b = make("MenuItem", {{"id", "b"}});
  const auto c = make("Check", {{"id", "c"}});
  const auto sub = make("Submenu", {{"id", "sub"}, {"text", "Ещё"}, {"items", {c}}});
  const auto menu = make("Menu", {{"id", "m"}, {"items", {a}}});
  // Order trace: [a], then append gives [a, sub], then prepend gives [b, a, sub]. c already sits
  // inside sub, yet it may also be inserted here.
  ok("plugin:menu|append", {{"rid", menu}, {"items", {sub}}});
  ok("plugin:menu|prepend", {{"rid", menu}, {"items", {b}}});
  EXPECT_EQ(item_ids(menu), (std::vector<std::string>{"b", "a", "sub"}));
  ok("plugin:menu|insert", {{"rid", menu}, {"items", {c}}, {"position", 1}});
  EXPECT_EQ(item_ids(menu), (std::vector<std::string>{"b", "c", "a", "sub"}));
  EXPECT_EQ(items(menu)[1], Json({{"rid", c}, {"kind", "Check"}, {"id", "c"}}));
  // The error reports the menu's current length, 4.
  EXPECT_EQ(error("plugin:menu|insert", {{"rid", menu}, {"items", {c}}, {"position", 9}}),
            "Позиция 9 за концом меню (4)");
  // After removing a the menu is [b, c, sub]; remove_at 0 answers b's entry and leaves [c, sub].
  ok("plugin:menu|remove", {{"rid", menu}, {"item", a}});
  EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", menu}, {"position", 0}}),
            Json({{"rid", b}, {"kind", "MenuItem"}, {"id", "b"}}));
  // Unlike insert, remove_at past the end is not an error; it answers null.
  EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", menu}, {"position", 7}}), Json(nullptr));
  EXPECT_EQ(item_ids(menu), (std::vector<std::string>{"c", "sub"}));
  // a is no longer a child, so removing it a second time is refused.
  EXPECT_EQ(error("plugin:menu|remove", {{"rid", menu}, {"item", a}}),
            "Пункта " + std::to_string(a) + " нет в меню " + std::to_string(menu));
  // get looks into submenus.
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu}, {"id", "c"}}),
            Json({{"rid", c}, {"kind", "Check"}, {"id", "c"}}));
  // An unknown id answers null rather than an error.
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu}, {"id", "zz"}}), Json(nullptr));

  const auto inner = make("Submenu", {{"id", "inner"}});
  ok("plugin:menu|append", {{"rid", sub}, {"items", {inner}}});
  // Appending sub to itself, or to inner, which already sits in sub, would make a cycle; both are
  // refused.
  EXPECT_EQ(error("plugin:menu|append", {{"rid", sub}, {"items", {sub}}}),
            "Меню нельзя вложить само в себя");
  EXPECT_EQ(error("plugin:menu|append", {{"rid", inner}, {"items", {sub}}}),
            "Меню нельзя вложить само в себя");
  // A node of kind Menu cannot be nested at all, so this gets a different refusal than a cycle.
  EXPECT_EQ(error("plugin:menu|append", {{"rid", sub}, {"items", {menu}}}),
            "Меню " + std::to_string(menu) + " нельзя вложить");
  // Only menu kinds answer items.
  EXPECT_EQ(error("plugin:menu|items", {{"rid", a}}), "Ресурс " + std::to_string(a) + " не меню");
  // The items of another window are not this one's.
  const auto foreign = make("MenuItem", Json::object(), std::nullopt, test::kGameLabel);
  EXPECT_EQ(error("plugin:menu|append", {{"rid", menu}, {"items", {foreign}}}),
            "Ресурс " + std::to_string(foreign) + " не найден");
}

TEST_F(MenuApiTest, APopupShowsTheTreeWhereAskedAndAPickReachesThePage) {
  // 71 and 72 are the channel ids that picks of these two items are pushed to.
  const auto open = make("MenuItem", {{"id", "open"}, {"text", "Открыть"}}, 71);
  const auto sound = make("Check", {{"id", "sound"}, {"text", "Звук"}}, 72);
  const auto copy = make("Predefined", {{"item", "Copy"}});
  const auto line = make("Predefined", {{"item", "Separator"}});
  const auto sub = make("Submenu", {{"text", "Ещё"}, {"items", {sound}}, {"enabled", false}});
  const auto menu = make("Menu", {{"items", {open, line, copy, sub}}});
  // The desktop fake records each popup with its window label, position and the tree as it will be
  // shown.
  ok("plugin:menu|popup", {{"rid", menu}, {"at", {{"x", 10}, {"y", 20}}}});
  ASSERT_EQ(desktop.popups.size(), 1u);
  const auto& popup = desktop.popups[0];
  EXPECT_EQ(popup.label, "main");
  EXPECT_EQ(popup.position, (platform::Position{10, 20}));
  ASSERT_EQ(popup.items.size(), 4u);
  EXPECT_EQ(popup.items[0].kind, MenuItemKind::item);
  EXPECT_EQ(popup.items[0].text, "Открыть");
  EXPECT_EQ(popup.items[1].kind, MenuItemKind::separator);
  EXPECT_EQ(popup.items[2].text, "Копировать");
  EXPECT_EQ(popup.items[3].kind, MenuItemKind::submenu);
  EXPECT_FALSE(popup.items[3].enabled);
  ASSERT_EQ(popup.items[3].children.size(), 1u);
  EXPECT_EQ(popup.items[3].children[0].kind, MenuItemKind::check);
  // sound was created without "checked", so it is shown unchecked.
  EXPECT_FALSE(popup.items[3].children[0].checked);

  // Picks: open pushes to 71; sound pushes to 72 and flips its mark; copy runs the Copy editing
  // command on the window and pushes nothing; an unknown id is ignored. Only two messages result,
  // in pick order.
  popup.on_pick(popup.items[0].id);
  popup.on_pick(popup.items[3].children[0].id);
  popup.on_pick(popup.items[2].id);
  popup.on_pick("unknown");
  EXPECT_EQ(pushed("main"), (std::vector<std::pair<std::uint64_t, Json>>{{71, {{"id", "open"}}},
                                                                         {72, {{"id", "sound"}}}}));
  // The check item's mark flipped; the predefined item did its own work.
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", sound}}), true);
  EXPECT_EQ(desktop.fake("main")->editing_commands, std::vector<std::string>{"Copy"});

  // Over another window, at the pointer.
  ok("plugin:menu|popup", {{"rid", sub}, {"window", "splash"}});
  ASSERT_EQ(desktop.popups.size(), 2u);
  EXPECT_EQ(desktop.popups[1].label, "splash");
  EXPECT_FALSE(desktop.popups[1].position);
  EXPECT_TRUE(desktop.popups[1].items[0].checked);
  // An unknown window label is refused before anything is shown.
  EXPECT_EQ(error("plugin:menu|popup", {{"rid", menu}, {"window", "game-none"}}),
            "окно game-none не найдено");
  EXPECT_EQ(error("plugin:menu|popup", {{"rid", open}}),
            "Ресурс " + std::to_string(open) + " не меню");
}

TEST_F(MenuApiTest, TheDefaultMenuHoldsTheEditingAndWindowItems) {
  // The default menu holds two submenus: editing with seven items, and window with two.
  const Json made = ok("plugin:menu|create_default");
  const auto menu = made.at("rid").get<std::uint32_t>();
  const Json top = items(menu);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", top[0]["rid"]}}), "Правка");
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", top[1]["rid"]}}), "Окно");
  std::vector<std::string> texts;
  for (const auto& item : items(top[1]["rid"].get<std::uint32_t>())) {
    texts.push_back(ok("plugin:menu|text", {{"rid", item["rid"]}}).get<std::string>());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Свернуть", "Развернуть"}));
  EXPECT_EQ(items(top[0]["rid"].get<std::uint32_t>()).size(), 7u);

  ok("plugin:menu|popup", {{"rid", menu}});
  const auto& window_menu = desktop.popups.at(0).items.at(1).children;
  // Picking the first entry of the window submenu minimizes the window the popup was shown over.
  desktop.popups[0].on_pick(window_menu.at(0).id);
  EXPECT_TRUE(desktop.fake("main")->minimized);
}

TEST_F(MenuApiTest, MenusNestNoDeeperThanTheCapWhicheverWayTheyAreBuilt) {
  const std::string too_deep = "Меню вложены глубже 32 уровней";
  // From below: each submenu holds the one before.
  std::uint32_t inner = make("Submenu");
  for (int depth = 2; depth <= kMaxMenuDepth; ++depth) {
    inner = make("Submenu", {{"items", {inner}}});
  }
  EXPECT_EQ(error("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"items", {inner}}}}}),
            too_deep);
  EXPECT_EQ(error("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {inner}}}}}),
            too_deep);

  // From above: each new submenu goes into the last one.
  const auto menu = make("Menu");
  std::uint32_t last = menu;
  int placed = 0;
  std::string refused;
  for (int i = 0; i < 2 * kMaxMenuDepth && refused.empty(); ++i) {
    const auto sub = make("Submenu");
    auto answer = call("plugin:menu|append", {{"rid", last}, {"items", {sub}}});
    if (answer->ok()) {
      ++placed;
      last = sub;
    } else {
      refused = answer->error();
    }
  }
  EXPECT_EQ(placed, kMaxMenuDepth - 1);
  EXPECT_EQ(refused, too_deep);
  // A deep item put in high up is measured from the top as well.
  const auto child = make("Submenu", {{"items", {make("Submenu")}}});
  EXPECT_EQ(error("plugin:menu|append", {{"rid", last}, {"items", {child}}}), too_deep);
  // The tree filled exactly to the cap still pops up.
  ok("plugin:menu|popup", {{"rid", menu}});
  ASSERT_EQ(desktop.popups.size(), 1u);
}

TEST_F(MenuApiTest, AMenuThatSharesItsSubmenusIsRefusedWhenItWouldShowTooMuch) {
  // Each level holds the one below twice: 2^13 entries once shown.
  std::uint32_t shared = make("Submenu", {{"items", {make("MenuItem"), make("MenuItem")}}});
  for (int level = 0; level < 12; ++level) shared = make("Submenu", {{"items", {shared, shared}}});
  const auto menu = make("Menu", {{"items", {shared}}});
  EXPECT_EQ(error("plugin:menu|popup", {{"rid", menu}}), "В меню больше 4096 пунктов");
  // The refusal comes before the desktop is asked to show anything.
  EXPECT_TRUE(desktop.popups.empty());
  // Looking through it visits each node once.
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu}, {"id", "none"}}), Json(nullptr));
  EXPECT_EQ(error("plugin:menu|append", {{"rid", shared}, {"items", {menu}}}),
            "Меню " + std::to_string(menu) + " нельзя вложить");
}

TEST_F(MenuApiTest, BadItemIdsAndAFullWindowAreRefused) {
  const auto menu = make("Menu");
  const auto item = make("MenuItem");
  // An id beyond 32 bits does not wrap onto an item the window holds.
  const std::string bad_items = "Недопустимое значение items: ожидался массив id";
  for (const Json& items :
       {Json{std::uint64_t{item} + (std::uint64_t{1} << 32)}, Json{-1}, Json{1.5}, Json("1")}) {
    EXPECT_EQ(error("plugin:menu|append", {{"rid", menu}, {"items", items}}), bad_items)
        << items.dump();
  }
  EXPECT_TRUE(items(menu).empty());

  // A window holds so much and no more; the other windows go on.
  while (page_resources(*app).size("main") < kMaxPageResources) {
    ASSERT_TRUE(page_resources(*app).add("main", std::make_shared<PageResource>()));
  }
  EXPECT_EQ(error("plugin:menu|new", {{"kind", "MenuItem"}}),
            "Окно main уже держит 10000 ресурсов");
  EXPECT_EQ(error("plugin:menu|create_default"), "Окно main уже держит 10000 ресурсов");
  // The game window has its own table and still accepts new nodes; make's own expectation checks
  // that.
  make("MenuItem", Json::object(), std::nullopt, test::kGameLabel);
}

TEST_F(MenuApiTest, ThereIsNoMenuBarToSet) {
  const auto menu = make("Menu");
  const auto sub = make("Submenu");
  const std::string no_bar =
      "На этом рабочем столе у окон нет строки меню: меню показывается всплывающим или у значка "
      "в трее";
  // There is no menu bar on this desktop, so both bar setters are refused, while the two nsapp
  // setters are accepted and answer null.
  EXPECT_EQ(error("plugin:menu|set_as_app_menu", {{"rid", menu}}), no_bar);
  EXPECT_EQ(error("plugin:menu|set_as_window_menu", {{"rid", menu}}), no_bar);
  EXPECT_EQ(ok("plugin:menu|set_as_help_menu_for_nsapp", {{"rid", sub}}), Json(nullptr));
  EXPECT_EQ(ok("plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", sub}}), Json(nullptr));
}

}  // namespace
}  // namespace tolm::shell
