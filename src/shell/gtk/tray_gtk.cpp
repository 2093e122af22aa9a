/*
 * Shows a tray icon with a popup menu through two paths at once: a GtkStatusIcon for XEmbed trays
 * and, when it can be created, an SniItem for StatusNotifierItem hosts. The XEmbed icon is hidden
 * while a host shows the item. GtkTray::create builds the GTK menu, makes the icon, connects its
 * signals and starts the SNI item. The later setters run on the event-loop thread through on_loop
 * and update both paths. Clicks from either path become TrayIconEvents, menu pops and on_activate
 * calls, and menu picks reach spec.on_menu by item id.
 */
#include "shell/gtk/tray_gtk.hpp"

#include <gtk/gtk.h>

#include <map>
#include <mutex>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_popup_menu.hpp"
#include "shell/gtk/tray_sni.hpp"

namespace tolm::platform {

// GtkStatusIcon is deprecated in GTK 3 but is the only XEmbed tray icon in it.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// Returns a new pixbuf over a copy of the pixels, or null when the buffer is not exactly width ×
// height × 4 bytes. For example, 16×16 needs exactly 1024 bytes.
GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  g_autoptr(GBytes) bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  return gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                   image.width * 4);
}

}  // namespace

// GTK and SNI callbacks get an Impl pointer as user data, so it must outlive every connection.
// GtkTray's destructor disconnects them first.
struct GtkTray::Impl {
  Desktop& desktop;
  TraySpec spec;
  // Set by GtkTray's constructor; on_menu receives it as the tray that was picked from.
  GtkTray* owner = nullptr;
  GObjectPtr<GtkStatusIcon> icon;
  GObjectPtr<GtkWidget> menu;
  struct Item {
    std::string id;
    GtkWidget* widget = nullptr;  // owned by the menu
    gulong handler = 0;
  };
  // Unique pointers keep each Item at a fixed address, because signal handlers hold Item pointers
  // as user data.
  std::vector<std::unique_ptr<Item>> items;
  // The last icon set; icon() returns it and it is passed to the SNI item.
  Image image;
  std::string tooltip;
  // The same icon and menu for a StatusNotifierItem host, when the session
  // has a watcher; the XEmbed icon stands in while no host shows it.
  std::unique_ptr<SniItem> sni;
  bool wanted_visible = true;
  // A tray shows the icon: a host the item, or an XEmbed tray the icon.
  bool shown = false;
  gint64 last_activation = 0;  // monotonic µs of the host's last click

  explicit Impl(Desktop& desktop_in) : desktop(desktop_in) {}

  // A linear search over the flat list, which also holds items from submenus; with duplicate ids
  // the first one wins.
  Item* find(std::string_view id) {
    for (auto& item : items) {
      if (item->id == id) return item.get();
    }
    return nullptr;
  }

  // Runs `f` on the event-loop thread.
  template <class F>
  auto on_loop(F&& f) -> decltype(f()) {
    if (desktop.on_main_thread()) return f();
    // result starts out as a failure, so if the desktop never runs `f`, the caller gets that
    // failure rather than an empty success.
    decltype(f()) result = fail("трей недоступен");
    TOLM_TRY(ran, desktop.run_on_main([&] { result = f(); }));
    return result;
  }

  // Appends the items to `shell`, submenus with their own items.
  Status add_items(GtkMenuShell* shell, const std::vector<MenuItemSpec>& entries) {
    // Submenu entries get no Item of their own, so their ids cannot be found. Their children are
    // appended to the same flat items list.
    for (const auto& entry : entries) {
      GtkWidget* widget = new_menu_item(entry);
      if (!widget) return fail("пункт меню трея не создан: {}", entry.id);
      gtk_menu_shell_append(shell, widget);
      gtk_widget_show(widget);
      if (entry.kind == MenuItemKind::submenu) {
        GtkWidget* submenu = gtk_menu_new();
        if (!submenu) return fail("подменю трея не создано: {}", entry.id);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        // A failure inside a submenu returns at once; create then drops the partly built menu.
        TOLM_CHECK(add_items(GTK_MENU_SHELL(submenu), entry.children));
        continue;
      }
      auto item = std::make_unique<Item>();
      item->id = entry.id;
      item->widget = widget;
      if (entry.kind != MenuItemKind::separator) {
        // The Impl pointer is stored on the widget for on_item_toggled, whose user data is the
        // Item rather than the Impl.
        g_object_set_data(G_OBJECT(widget), "tolm-tray", this);
        item->handler =
            g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_item_activate), item.get());
      }
      // Toggling only mirrors the check mark to the SNI item. The user's pick still arrives
      // through activate.
      if (entry.kind == MenuItemKind::check) {
        g_signal_connect(widget, "toggled", G_CALLBACK(&Impl::on_item_toggled), item.get());
      }
      items.push_back(std::move(item));
    }
    return {};
  }

  // The new menu is made before the old one is dropped, so a failed gtk_menu_new keeps the old
  // menu. g_object_ref_sink claims the floating reference, so `menu` owns it.
  Status build_menu(const std::vector<MenuItemSpec>& entries) {
    GtkWidget* built = gtk_menu_new();
    if (!built) return fail("меню трея не создано");
    drop_menu();
    menu.reset(GTK_WIDGET(g_object_ref_sink(built)));
    return add_items(GTK_MENU_SHELL(built), entries);
  }

  // Handlers are disconnected before the Items are freed, because the handlers point at them.
  // Destroying the menu also takes its item widgets.
  void drop_menu() {
    for (auto& item : items) {
      if (item->handler) g_signal_handler_disconnect(item->widget, item->handler);
    }
    items.clear();
    if (menu) gtk_widget_destroy(menu.get());
    menu.reset();
  }

  static void on_item_toggled(GtkCheckMenuItem* widget, gpointer data) {
    auto* item = static_cast<Item*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(widget), "tolm-tray"));
    if (impl && impl->sni) {
      impl->sni->set_checked(item->id, gtk_check_menu_item_get_active(widget) != FALSE);
    }
  }

  static void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<Item*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(item->widget), "tolm-tray"));
    // Reaches the spec's menu callback with the item's id. A separator has no handler, so it never
    // gets here.
    if (impl && impl->spec.on_menu) impl->spec.on_menu(*impl->owner, item->id);
  }

  // Opens the menu at the pointer, for the event being handled; without one
  // (a press made by the program) at the pointer for that button and time.
  void popup(guint button, guint32 time) {
    // A real event places the menu precisely. Without one, gtk_menu_popup uses the given button
    // and time at the pointer.
    if (GdkEvent* trigger = gtk_get_current_event()) {
      gtk_menu_popup_at_pointer(GTK_MENU(menu.get()), trigger);
      gdk_event_free(trigger);
    } else {
      gtk_menu_popup(GTK_MENU(menu.get()), nullptr, nullptr, nullptr, nullptr, button, time);
    }
  }

  // Maps GDK buttons 1, 2 and 3 to left, middle and right; any other, such as 8, becomes other. A
  // triple-click or release event is not reported.
  static gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->spec.on_icon &&
        (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)) {
      TrayIconEvent icon_event;
      icon_event.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEventKind::double_click
                                                         : TrayIconEventKind::click;
      switch (event->button) {
        case 1:
          icon_event.button = MouseButton::left;
          break;
        case 2:
          icon_event.button = MouseButton::middle;
          break;
        case 3:
          icon_event.button = MouseButton::right;
          break;
        default:
          icon_event.button = MouseButton::other;
      }
      impl->spec.on_icon(icon_event);
    }
    return FALSE;  // the icon's own handling (menu on the right button) goes on
  }

  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer data) {
    static_cast<Impl*>(data)->popup(button, time);
  }

  static void on_activate(GtkStatusIcon*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // A left-click menu opens before on_activate runs.
    if (impl->spec.menu_on_left_click) impl->popup(1, gtk_get_current_event_time());
    if (impl->spec.on_activate) impl->spec.on_activate();
  }

  void icon_event(TrayIconEventKind kind, MouseButton button) {
    if (spec.on_icon) spec.on_icon(TrayIconEvent{kind, button});
  }

  // A host reports clicks, not presses: two within the desktop's double-click
  // time are a double click, as two presses on the XEmbed icon are.
  void on_host_activate() {
    icon_event(TrayIconEventKind::click, MouseButton::left);
    const gint64 now = g_get_monotonic_time();
    // Used when there are no default settings to read the double-click time from.
    gint interval_ms = 400;
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_get(settings, "gtk-double-click-time", &interval_ms, nullptr);
    }
    const bool double_click =
        last_activation != 0 && now - last_activation <= gint64{interval_ms} * 1000;
    last_activation = double_click ? 0 : now;
    if (double_click) icon_event(TrayIconEventKind::double_click, MouseButton::left);
    if (spec.menu_on_left_click) popup(1, GDK_CURRENT_TIME);
    if (spec.on_activate) spec.on_activate();
  }

  // The XEmbed icon only while no host shows the item.
  void show_icon() {
    // The SNI shown state and wanted_visible together decide whether the XEmbed icon is visible.
    gtk_status_icon_set_visible(icon.get(), wanted_visible && !(sni && sni->shown()));
    update_shown();
  }

  void update_shown() {
    GtkStatusIcon* status = icon.get();
    const bool embedded =
        gtk_status_icon_get_visible(status) && gtk_status_icon_is_embedded(status);
    // Embedded means an XEmbed tray actually holds the status icon. on_shown fires only on a
    // change; for example, hiding the icon while it is shown reports false once.
    const bool now = wanted_visible && ((sni && sni->shown()) || embedded);
    if (now == shown) return;
    shown = now;
    if (spec.on_shown) spec.on_shown(now);
  }

  static void on_embedded(GtkStatusIcon*, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->update_shown();
  }

  // SniItem::create may give null. Every sni use is then skipped, and the XEmbed icon alone is
  // used.
  void start_sni() {
    SniItem::Handlers handlers;
    handlers.on_activate = [this] { on_host_activate(); };
    handlers.on_secondary_activate = [this] {
      icon_event(TrayIconEventKind::click, MouseButton::middle);
    };
    handlers.on_context_menu = [this] {
      icon_event(TrayIconEventKind::click, MouseButton::right);
      // A host's context-menu request opens the menu as a right press would.
      popup(GDK_BUTTON_SECONDARY, GDK_CURRENT_TIME);
    };
    handlers.on_menu = [this](const std::string& id) {
      if (auto* item = find(id)) gtk_menu_item_activate(GTK_MENU_ITEM(item->widget));
    };
    // When a host starts or stops showing the item, the XEmbed icon is hidden or shown to match.
    handlers.on_shown = [this](bool) { show_icon(); };
    sni = SniItem::create(std::move(handlers), image, tooltip, spec.menu);
    if (sni) sni->set_menu_on_left_click(spec.menu_on_left_click);
  }
};

GtkTray::GtkTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
}

GtkTray::~GtkTray() {
  // The SNI item goes first so its handlers stop calling into impl_. Then the icon's handlers are
  // disconnected, the icon is hidden, and the menu is dropped.
  impl_->sni.reset();
  if (impl_->icon) {
    g_signal_handlers_disconnect_by_data(impl_->icon.get(), impl_.get());
    gtk_status_icon_set_visible(impl_->icon.get(), FALSE);
  }
  impl_->drop_menu();
}

Result<std::shared_ptr<GtkTray>> GtkTray::create(Desktop& desktop, TraySpec spec) {
  auto impl = std::make_unique<Impl>(desktop);
  impl->spec = std::move(spec);
  impl->image = impl->spec.icon;
  impl->tooltip = impl->spec.tooltip;

  // A menu that failed part way through is dropped before the error is returned.
  if (auto built = impl->build_menu(impl->spec.menu); !built) {
    impl->drop_menu();
    return std::unexpected(built.error());
  }

  g_autoptr(GdkPixbuf) pixbuf = pixbuf_of(impl->image);
  if (!pixbuf) return fail("значок трея не создан: неверное изображение");
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  if (!icon) return fail("значок трея не создан");
  // `icon` takes over the new reference from gtk_status_icon_new_from_pixbuf.
  impl->icon.reset(icon);
  gtk_status_icon_set_tooltip_text(icon, impl->tooltip.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(&Impl::on_button_press), impl.get());
  g_signal_connect(icon, "popup-menu", G_CALLBACK(&Impl::on_popup_menu), impl.get());
  g_signal_connect(icon, "activate", G_CALLBACK(&Impl::on_activate), impl.get());
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(&Impl::on_embedded), impl.get());
  // The XEmbed icon starts out visible. Once a host shows the item, its on_shown handler hides it
  // through show_icon.
  gtk_status_icon_set_visible(icon, TRUE);
  impl->start_sni();
  return std::make_shared<GtkTray>(std::move(impl));
}

Status GtkTray::set_icon(const Image& image) {
  return impl_->on_loop([&]() -> Status {
    // An invalid image leaves the icon, the stored image and the SNI item unchanged.
    g_autoptr(GdkPixbuf) pixbuf = pixbuf_of(image);
    if (!pixbuf) return fail("неверное изображение значка");
    gtk_status_icon_set_from_pixbuf(impl_->icon.get(), pixbuf);
    impl_->image = image;
    if (impl_->sni) impl_->sni->set_icon(image);
    return {};
  });
}

Status GtkTray::set_tooltip(std::string tooltip) {
  return impl_->on_loop([&]() -> Status {
    gtk_status_icon_set_tooltip_text(impl_->icon.get(), tooltip.c_str());
    impl_->tooltip = tooltip;
    if (impl_->sni) impl_->sni->set_tooltip(tooltip);
    return {};
  });
}

Result<bool> GtkTray::is_checked(std::string_view id) {
  return impl_->on_loop([&]() -> Result<bool> {
    auto* item = impl_->find(id);
    // Only check items are accepted; a plain item with that id fails like an unknown id.
    if (!item || !GTK_IS_CHECK_MENU_ITEM(item->widget)) return fail("нет пункта {}", id);
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item->widget)) != FALSE;
  });
}

Status GtkTray::set_checked(std::string_view id, bool checked) {
  return impl_->on_loop([&]() -> Status {
    auto* item = impl_->find(id);
    if (!item || !GTK_IS_CHECK_MENU_ITEM(item->widget)) return fail("нет пункта {}", id);
    // Setting the mark activates the item in GTK; the handler must not see
    // that as the user's pick.
    g_signal_handler_block(item->widget, item->handler);
    // Only the activate handler is blocked; the toggled handler still runs, so the SNI item's mark
    // follows.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), checked);
    g_signal_handler_unblock(item->widget, item->handler);
    return {};
  });
}

Status GtkTray::set_menu(std::vector<MenuItemSpec> menu) {
  return impl_->on_loop([&]() -> Status {
    impl_->spec.menu = std::move(menu);
    // The GTK menu is rebuilt first, and the SNI item gets the same entries only if that succeeds.
    TOLM_CHECK(impl_->build_menu(impl_->spec.menu));
    if (impl_->sni) impl_->sni->set_menu(impl_->spec.menu);
    return {};
  });
}

Status GtkTray::set_visible(bool visible) {
  return impl_->on_loop([&]() -> Status {
    // The wish is stored before show_icon so the XEmbed icon and the shown state follow it.
    impl_->wanted_visible = visible;
    impl_->show_icon();
    if (impl_->sni) impl_->sni->set_visible(visible);
    return {};
  });
}

Status GtkTray::set_title(std::string title) {
  return impl_->on_loop([&]() -> Status {
    gtk_status_icon_set_title(impl_->icon.get(), title.c_str());
    if (impl_->sni) impl_->sni->set_title(title);
    return {};
  });
}

Status GtkTray::set_menu_on_left_click(bool on_left) {
  return impl_->on_loop([&]() -> Status {
    impl_->spec.menu_on_left_click = on_left;
    if (impl_->sni) impl_->sni->set_menu_on_left_click(on_left);
    return {};
  });
}

bool GtkTray::visible() const {
  // While a host shows the item the XEmbed icon is hidden, so the wanted value is reported instead
  // of the icon's own visibility.
  if (impl_->sni && impl_->sni->shown()) return impl_->wanted_visible;
  return gtk_status_icon_get_visible(impl_->icon.get()) != FALSE;
}

Image GtkTray::icon() const {
  return impl_->image;
}

std::string GtkTray::tooltip() const {
  // Read back from the status icon; a tooltip that was never set gives an empty string.
  g_autofree gchar* text = gtk_status_icon_get_tooltip_text(impl_->icon.get());
  return text ? text : "";
}

// Lists the top-level items only, in order. Separators give empty strings, and submenu children
// are not listed.
std::vector<std::string> GtkTray::menu_labels() const {
  std::vector<std::string> labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu.get()));
  for (GList* at = children; at; at = at->next) {
    auto* widget = GTK_WIDGET(at->data);
    const char* label =
        GTK_IS_SEPARATOR_MENU_ITEM(widget) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    labels.emplace_back(label ? label : "");
  }
  g_list_free(children);
  return labels;
}

void GtkTray::pick(std::string_view id) {
  // Activates the widget as a click would, which reaches on_menu. An unknown id does nothing.
  if (auto* item = impl_->find(id)) gtk_menu_item_activate(GTK_MENU_ITEM(item->widget));
}

bool GtkTray::press(int button, bool double_click) {
  // Builds a synthetic press on the root window and replays what GtkStatusIcon would do with it.
  // Example: press(3, false) with no handler stopping it emits popup-menu, the menu opens, and the
  // call returns true after closing the menu again.
  GdkEvent* event = gdk_event_new(double_click ? GDK_2BUTTON_PRESS : GDK_BUTTON_PRESS);
  event->button.button = static_cast<guint>(button);
  event->button.time = GDK_CURRENT_TIME;
  // gdk_event_free releases this window reference along with the event.
  event->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  if (seat) gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  gboolean handled = FALSE;
  g_signal_emit_by_name(impl_->icon.get(), "button-press-event", &event->button, &handled);
  // What the icon itself does with a press that its handlers left alone.
  if (!handled && !double_click) {
    if (button == GDK_BUTTON_SECONDARY) {
      g_signal_emit_by_name(impl_->icon.get(), "popup-menu", event->button.button,
                            event->button.time);
    } else if (button == 1) {
      g_signal_emit_by_name(impl_->icon.get(), "activate");
    }
  }
  gdk_event_free(event);
  // The result is whether the menu opened; it is closed again so the call leaves no popup behind.
  const bool opened = gtk_widget_get_visible(impl_->menu.get()) != FALSE;
  gtk_menu_popdown(GTK_MENU(impl_->menu.get()));
  return opened;
}

TrayFactory gtk_tray_factory(Desktop& desktop) {
  // The desktop is captured by reference, so it must outlive the factory and every tray it makes.
  return [&desktop](TraySpec spec) -> Result<std::shared_ptr<Tray>> {
    TOLM_TRY(tray, GtkTray::create(desktop, std::move(spec)));
    return std::shared_ptr<Tray>(std::move(*tray));
  };
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace tolm::platform
