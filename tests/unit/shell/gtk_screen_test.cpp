// The screens, the pointer and what a window reports of itself, on a real
// display (Xvfb in the test run); skipped without one.
#include "shell/gtk/gtk_screen.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_display.hpp"
#include "shell/gtk/gtk_window_facts.hpp"

namespace tolm::platform {
namespace {

using test::have_display;

TEST(GtkScreen, TheScreenOfTheDisplayIsPrimaryAndHoldsThePointer) {
  if (!have_display()) GTEST_SKIP() << "no display";
  auto monitors = read_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_FALSE(monitors->empty());
  EXPECT_TRUE(monitors->front().primary);
  EXPECT_GT(monitors->front().geometry.size.width, 0);
  EXPECT_GE(monitors->front().scale_factor, 1.0);
  EXPECT_FALSE(monitors->front().name.empty());
  auto cursor = read_cursor_position();
  ASSERT_TRUE(cursor) << cursor.error();
  EXPECT_GE(cursor->x, 0);
}

TEST(GtkWindowFacts, AWindowReportsWhatItWasMadeWith) {
  if (!have_display()) GTEST_SKIP() << "no display";
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, "Окно");
  gtk_window_set_resizable(window, FALSE);
  gtk_widget_show(widget);
  const WindowTraits traits = read_window_traits(window, false);
  EXPECT_EQ(traits.title, "Окно");
  EXPECT_FALSE(traits.resizable);
  EXPECT_FALSE(traits.maximizable);
  EXPECT_FALSE(traits.minimizable);
  EXPECT_TRUE(traits.decorated);
  EXPECT_TRUE(traits.closable);
  EXPECT_TRUE(traits.enabled);
  EXPECT_FALSE(traits.maximized);
  EXPECT_FALSE(traits.fullscreen);
  EXPECT_EQ(traits.scale_factor, 1.0);
  ASSERT_TRUE(traits.theme);
  EXPECT_TRUE(*traits.theme == "light" || *traits.theme == "dark");
  // A window that cannot be resized is not maximised by the toggle.
  toggle_window_maximize(window);
  EXPECT_FALSE(gtk_window_is_maximized(window));
  gtk_widget_destroy(widget);
}

}  // namespace
}  // namespace tolm::platform
