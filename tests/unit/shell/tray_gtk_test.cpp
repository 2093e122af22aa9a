// The tray on a real display (Xvfb in the test run); skipped without one.
#include "shell/gtk/tray_gtk.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "desktop_service_fakes.hpp"
#include "gtk_display.hpp"
#include "shell/tray/autostart.hpp"
#include "shell/tray/tray_menu.hpp"
#include "shell/tray/unread_badge.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

using test::have_display;

// The tray shows the program's own icon (config/icons/icon.png, also the
// splash logo): scaled down independently here and laid over the windows'
// background, it must match the tray's pixels closely, every one opaque.
TEST(TrayIconImage, IsTheProgramsIconScaledDownAndOpaque) {
  // Scales the source icon to the tray size with the hyper filter, blends each pixel over the
  // backdrop with straight alpha and compares the result with tray_icon_image. The mean absolute
  // difference per colour channel must stay below 6.
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(TOLM_SOURCE_DIR "/config/icons/icon.png", &error);
  ASSERT_NE(icon, nullptr) << (error ? error->message : "");
  GdkPixbuf* small = gdk_pixbuf_scale_simple(icon, kTrayIconSize, kTrayIconSize, GDK_INTERP_HYPER);
  g_object_unref(icon);
  ASSERT_NE(small, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(small), 4);

  const auto& tray = tray_icon_image();
  ASSERT_EQ(tray.width, kTrayIconSize);
  ASSERT_EQ(tray.height, kTrayIconSize);
  // 4096 bytes are 32×32 pixels of four bytes each.
  ASSERT_EQ(tray.rgba.size(), 4096u);
  const std::uint8_t backdrop[3] = {0x0b, 0x0d, 0x11};
  const guchar* pixels = gdk_pixbuf_read_pixels(small);
  const int stride = gdk_pixbuf_get_rowstride(small);
  double difference = 0;
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      const guchar* expected = pixels + y * stride + x * 4;
      const std::uint8_t* shown = &tray.rgba[(y * kTrayIconSize + x) * 4];
      // Every tray pixel must be fully opaque, since the blend is already baked in.
      ASSERT_EQ(shown[3], 0xff) << x << "," << y;
      for (int c = 0; c < 3; ++c) {
        // Blend (e·a + b·(255−a))/255: for e=200, a=128, b=17 that is (25600+2159)/255 ≈ 108.9.
        // With a=0 the result is the backdrop, and with a=255 it is e.
        const double over = (expected[c] * expected[3] + backdrop[c] * (255 - expected[3])) / 255.0;
        difference += std::abs(over - shown[c]);
      }
    }
  }
  g_object_unref(small);
  EXPECT_LT(difference / (kTrayIconSize * kTrayIconSize * 3), 6.0);
}

class GtkTrayTest : public test::ShellTest {
 protected:
  // Skips without a display. Otherwise it makes the windows and log, manages an autostart state
  // backed by a fake entry, and counts each time the shell is brought up.
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display";
    manage_states();
    make_windows();
    open_log();
    entry = std::make_shared<test::FakeAutostartEntry>();
    app->states.manage(std::make_shared<AutostartState>(AutostartState{entry}));
    app->shell_seen.brought_up.emplace_back([this](App&) { ++shows; });
  }

  // Records the creation error and returns null, so callers check the pointer before use.
  std::shared_ptr<platform::GtkTray> make(platform::TraySpec spec) {
    auto tray = platform::GtkTray::create(desktop, std::move(spec));
    EXPECT_TRUE(tray) << tray.error();
    return tray.value_or(nullptr);
  }

  std::shared_ptr<test::FakeAutostartEntry> entry;
  int shows = 0;
};

// With the entry enabled the autostart item is checked; the empty label is the separator.
TEST_F(GtkTrayTest, ShowsTheMenuTooltipAndIcon) {
  entry->enabled = true;
  auto tray = make(tray_spec(*app, true));
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->menu_labels(),
            (std::vector<std::string>{"Показать Tolm Project", "Запускать при входе в систему", "",
                                      "Выход"}));
  EXPECT_EQ(tray->tooltip(), "Tolm Project");
  EXPECT_EQ(tray->icon(), tray_icon_image());
  EXPECT_EQ(tray->is_checked("autostart"), true);
  EXPECT_FALSE(tray->is_checked("show"));
}

// The mark flips before on_menu runs, so the handler sees autostart true. Picking show leaves it
// true.
TEST_F(GtkTrayTest, APickReachesTheHandlerWithTheMarkAlreadyChanged) {
  std::vector<std::pair<std::string, bool>> picks;
  platform::TraySpec spec = tray_spec(*app, false);
  spec.on_menu = [&](platform::Tray& tray, const std::string& id) {
    picks.emplace_back(id, tray.is_checked("autostart").value_or(false));
  };
  auto tray = make(std::move(spec));
  tray->pick("autostart");
  tray->pick("show");
  EXPECT_EQ(picks,
            (std::vector<std::pair<std::string, bool>>{{"autostart", true}, {"show", true}}));
  // Setting the mark from the program is not a pick.
  ASSERT_TRUE(tray->set_checked("autostart", false));
  // set_checked changes the mark without calling on_menu, so picks stays at two.
  EXPECT_EQ(tray->is_checked("autostart"), false);
  EXPECT_EQ(picks.size(), 2u);
}

// With enabling failing, the handler installed by build_tray calls enable once and puts the mark
// back to off. Once the error is cleared, the next pick sticks and enables the entry.
TEST_F(GtkTrayTest, AFailedChangeIsUndoneOnceOnTheRealMenu) {
  entry->enable_error = "нет доступа";
  ASSERT_TRUE(build_tray(*app, platform::gtk_tray_factory(desktop)));
  auto tray = std::dynamic_pointer_cast<platform::GtkTray>(app->states.get<TrayState>().tray);
  ASSERT_TRUE(tray);
  tray->pick("autostart");
  EXPECT_EQ(tray->is_checked("autostart"), false);
  EXPECT_EQ(entry->calls, std::vector<std::string>{"enable"});
  entry->enable_error.reset();
  tray->pick("autostart");
  EXPECT_EQ(tray->is_checked("autostart"), true);
  EXPECT_TRUE(entry->enabled);
}

// A single click (the icon's activation) brings the shell up as a double
// click does; the right button opens the menu and nothing else.
TEST_F(GtkTrayTest, TheRightButtonOpensTheMenuAndASingleOrDoubleClickShowsTheShell) {
  ASSERT_TRUE(build_tray(*app, platform::gtk_tray_factory(desktop)));
  auto tray = std::dynamic_pointer_cast<platform::GtkTray>(app->states.get<TrayState>().tray);
  // press returns true only when it opened the menu. shows goes to 1 after the single click, stays
  // 1 after the right press, and reaches 3 after the two double clicks.
  EXPECT_FALSE(tray->press(1, false));
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(tray->press(3, false));
  EXPECT_EQ(shows, 1);
  EXPECT_FALSE(tray->press(1, true));
  EXPECT_FALSE(tray->press(2, true));
  EXPECT_EQ(shows, 3);
}

// store_badge_tray hands the tray to the badge state. An unread badge swaps in the badged icon and
// extends the tooltip, and clearing the badge restores both.
TEST_F(GtkTrayTest, TheBadgeChangesTheIconAndTooltip) {
  app->states.manage(std::make_shared<UnreadBadgeState>());
  ASSERT_TRUE(build_tray(*app, platform::gtk_tray_factory(desktop)));
  auto tray = std::dynamic_pointer_cast<platform::GtkTray>(app->states.get<TrayState>().tray);
  store_badge_tray(*app, tray);
  apply_unread_badge(*app, true);
  EXPECT_EQ(tray->icon(), tray_badge_image(tray_icon_image(), true));
  EXPECT_EQ(tray->tooltip(), "Tolm Project — есть уведомления");
  apply_unread_badge(*app, false);
  EXPECT_EQ(tray->icon(), tray_icon_image());
  EXPECT_EQ(tray->tooltip(), "Tolm Project");
}

// The byte count must equal width×height×4 (32×32 needs 4096, this has 100); both set_icon and
// creation refuse the image.
TEST_F(GtkTrayTest, AnImageOfTheWrongSizeIsRefused) {
  auto tray = make(tray_spec(*app, false));
  platform::Image bad{32, 32, std::vector<std::uint8_t>(100)};
  EXPECT_FALSE(tray->set_icon(bad));
  platform::TraySpec spec = tray_spec(*app, false);
  spec.icon = bad;
  EXPECT_FALSE(platform::GtkTray::create(desktop, std::move(spec)));
}

// set_menu replaces the whole menu, submenus included. A pick toggles the nested check from on to
// off, and visibility can be switched off and on again.
TEST_F(GtkTrayTest, APagesMenuWithSubmenusIsReplacedAndItsItemsPicked) {
  using platform::MenuItemKind;
  std::vector<std::string> picks;
  platform::TraySpec spec;
  spec.icon = tray_icon_image();
  spec.menu = {{"a", MenuItemKind::item, "A", true, false, {}}};
  spec.on_menu = [&](platform::Tray&, const std::string& id) { picks.push_back(id); };
  auto tray = make(std::move(spec));
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->menu_labels(), std::vector<std::string>{"A"});
  ASSERT_TRUE(tray->set_menu({{"more",
                               MenuItemKind::submenu,
                               "Ещё",
                               true,
                               false,
                               {{"deep", MenuItemKind::check, "Глубже", true, true, {}}}},
                              {"", MenuItemKind::separator, "", true, false, {}},
                              {"b", MenuItemKind::item, "B", false, false, {}}}));
  EXPECT_EQ(tray->menu_labels(), (std::vector<std::string>{"Ещё", "", "B"}));
  EXPECT_EQ(tray->is_checked("deep"), true);
  tray->pick("deep");
  tray->pick("a");  // gone with the old menu
  EXPECT_EQ(picks, std::vector<std::string>{"deep"});
  EXPECT_EQ(tray->is_checked("deep"), false);
  ASSERT_TRUE(tray->set_visible(false));
  EXPECT_FALSE(tray->visible());
  ASSERT_TRUE(tray->set_visible(true));
  EXPECT_TRUE(tray->visible());
  EXPECT_TRUE(tray->set_title("T"));
}

}  // namespace
}  // namespace tolm::shell
