/*
 * Reads a GTK window's current state into a WindowTraits record and performs three small actions a
 * page may ask for: toggling maximize, toggling the WebKit inspector, and running a named editing
 * command. Each function works directly on the GTK or WebKit object it is given and keeps no state
 * between calls. theme_of reduces the widget's settings to a "dark" or "light" label.
 */
#include "shell/gtk/gtk_window_facts.hpp"

#include <array>
#include <cstring>

namespace tolm::platform {

namespace {

// The theme the user chose: the dark preference, or a theme named as dark.
std::optional<std::string> theme_of(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  // With no settings object there is no answer, so traits.theme stays empty rather than defaulting
  // to light.
  if (settings == nullptr) return std::nullopt;
  gboolean prefer_dark = FALSE;
  // g_autofree frees the copy of the theme name that g_object_get hands out.
  g_autofree gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  // A theme counts as dark when the prefer-dark setting is on or its name contains "dark" or
  // "Dark". For example, "Adwaita-dark" gives dark, while "Adwaita" with the preference off gives
  // light.
  const bool dark = prefer_dark || (name != nullptr && std::strstr(name, "dark") != nullptr) ||
                    (name != nullptr && std::strstr(name, "Dark") != nullptr);
  return std::string(dark ? "dark" : "light");
}

}  // namespace

WindowTraits read_window_traits(GtkWindow* window, bool minimizable) {
  GtkWidget* widget = GTK_WIDGET(window);
  WindowTraits traits;
  const char* title = gtk_window_get_title(window);
  traits.title = title != nullptr ? title : "";
  traits.maximized = gtk_window_is_maximized(window) != FALSE;
  traits.decorated = gtk_window_get_decorated(window) != FALSE;
  traits.resizable = gtk_window_get_resizable(window) != FALSE;
  traits.closable = gtk_window_get_deletable(window) != FALSE;
  // Minimizability is not read from GTK; the caller passes the value it tracks itself.
  traits.minimizable = minimizable;
  // Maximizable follows resizability, matching toggle_window_maximize, which maximizes only a
  // resizable window.
  traits.maximizable = traits.resizable;
  traits.enabled = gtk_widget_get_sensitive(widget) != FALSE;
  traits.scale_factor = gtk_widget_get_scale_factor(widget);
  // With a realized GdkWindow, the state flags and the screen origin of the client area are read.
  // Otherwise the position is GTK's own window position, and fullscreen and always-on-top keep
  // their defaults.
  if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk != nullptr) {
    const GdkWindowState state = gdk_window_get_state(gdk);
    traits.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    traits.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    gdk_window_get_origin(gdk, &traits.inner_position.x, &traits.inner_position.y);
  } else {
    gtk_window_get_position(window, &traits.inner_position.x, &traits.inner_position.y);
  }
  traits.theme = theme_of(widget);
  return traits;
}

void toggle_window_maximize(GtkWindow* window) {
  // Unmaximizing does not depend on resizability. A window that is neither maximized nor resizable
  // is left as it is.
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else if (gtk_window_get_resizable(window)) {
    gtk_window_maximize(window);
  }
}

void toggle_web_inspector(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Developer extras are switched on before the inspector is asked for, and they stay on after it
  // closes.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector has a web view of its own only while it is open, which decides which way the
  // toggle goes.
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
}

bool run_editing_command(WebKitWebView* view, std::string_view command) {
  // Names match exactly and case-sensitively: "copy" or "Delete" finds nothing, so the function
  // returns false and runs no command.
  static constexpr std::array<std::pair<std::string_view, const char*>, 6> kCommands = {{
      {"Copy", WEBKIT_EDITING_COMMAND_COPY},
      {"Cut", WEBKIT_EDITING_COMMAND_CUT},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE},
      {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},
      {"Redo", WEBKIT_EDITING_COMMAND_REDO},
  }};
  for (const auto& [name, webkit_name] : kCommands) {
    if (name == command) {
      webkit_web_view_execute_editing_command(view, webkit_name);
      return true;
    }
  }
  return false;
}

}  // namespace tolm::platform
