/*
 * Puts a tray icon on the session D-Bus as an org.kde.StatusNotifierItem, with its menu exported
 * under the com.canonical.dbusmenu interface, and reports whether a host shows it. create finds
 * the session bus address, flattens the menu into an id-indexed table and connects asynchronously;
 * on_connected keeps the bus and attach exports both objects, subscribes to the watcher's host
 * signals and follows the watcher's name. Each appearance of the watcher leads to
 * RegisterStatusNotifierItem and then a query for a host, and shown, meaning registered and
 * hosted, goes to on_shown on every change. Menu picks are answered at once but handed to on_menu
 * only after the bus is flushed or a second has passed. One cancellable plus a generation counter
 * make late replies harmless once the item is destroyed or the watcher has changed.
 */
#include "shell/gtk/tray_sni.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace tolm::platform {

// One entry of the exported menu; 0 is the root, the entries count from 1.
struct SniMenuEntry {
  // A copy of the item with children cleared; the nesting lives only in the children ids.
  MenuItemSpec spec;  // without its children
  // Ids of the direct children, which are indexes into Impl::menu, in the order the items were
  // given.
  std::vector<int> children;
};

namespace {

// The watcher's well-known bus name and its interface name are the same string.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Object paths of the exported item and its menu; the item's Menu property answers with kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/menu";
// Longest time picks wait for the bus flush before they are delivered anyway.
constexpr guint kAnswerWaitMs = 1000;

// Introspection data for both exported objects; attach takes interfaces[0] as the item and
// interfaces[1] as the menu, so this order must stay.
constexpr const char* kInterfaces = R"XML(<node>
<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg type="s"/></signal>
</interface>
<interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
    <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg type="ai" direction="in"/><arg type="as" direction="in"/>
    <arg type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
  <method name="Event">
    <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
    <arg type="u" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
  </method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup">
    <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
</interface>
</node>)XML";

// Parsed once and kept for the process; a parse failure yields null, and create then builds no
// item.
GDBusNodeInfo* interfaces() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
  return info;
}

// A label shown as it is: the menu's '_' marks an access key.
std::string menu_label(std::string_view text) {
  // Each underscore is doubled, e.g. "a_b" becomes "a__b", so the host shows it instead of making
  // it an access key.
  std::string label;
  for (const char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// Builds the a{sv} property map for one entry. Properties left at their dbusmenu defaults, such as
// enabled=true, are omitted, which is why GetProperty can fail for them.
GVariant* entry_properties(const SniMenuEntry& entry, int id) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const char* name, GVariant* value) {
    g_variant_builder_add(&properties, "{sv}", name, value);
  };
  // The root, id 0, is a default-constructed entry whose spec means nothing; it only gets
  // children-display.
  if (id != 0) {
    const MenuItemSpec& spec = entry.spec;
    if (spec.kind == MenuItemKind::separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(menu_label(spec.text).c_str()));
      if (!spec.enabled) add("enabled", g_variant_new_boolean(FALSE));
    }
    // Check items carry toggle-state as an int32: 1 when checked, 0 otherwise.
    if (spec.kind == MenuItemKind::check) {
      add("toggle-type", g_variant_new_string("checkmark"));
      add("toggle-state", g_variant_new_int32(spec.checked ? 1 : 0));
    }
  }
  // Only the root and submenu entries announce that they have children.
  if (id == 0 || entry.spec.kind == MenuItemKind::submenu) {
    add("children-display", g_variant_new_string("submenu"));
  }
  return g_variant_builder_end(&properties);
}

// The pixels as the item carries them: ARGB, 8 bits a channel, in network
// byte order.
GVariant* pixmaps(const Image& image) {
  // Returns an empty array, meaning no icon, when the size is zero or the pixel count does not
  // match; a 2x2 image needs exactly 16 bytes.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image.width > 0 && image.height > 0 &&
      image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4) {
    std::vector<std::uint8_t> argb(image.rgba.size());
    // Each RGBA pixel (r,g,b,a) is reordered to (a,r,g,b), the byte order this item format
    // expects.
    for (std::size_t at = 0; at < image.rgba.size(); at += 4) {
      argb[at] = image.rgba[at + 3];
      argb[at + 1] = image.rgba[at];
      argb[at + 2] = image.rgba[at + 1];
      argb[at + 3] = image.rgba[at + 2];
    }
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
    // The @ay slot takes the floating byte array into the list.
    g_variant_builder_add(&list, "(ii@ay)", image.width, image.height, bytes);
  }
  return g_variant_builder_end(&list);
}

}  // namespace

// All item state. GDBus and GIO callbacks get a raw pointer to it, which stays valid because the
// destructor cancels or unregisters every such callback first.
struct SniItem::Impl {
  Handlers handlers;
  GObjectPtr<GDBusConnection> bus;
  // Shared by the connection, watcher calls and flush; cancelling it in the destructor makes their
  // callbacks return before touching this object.
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  // Registration and subscription ids; 0 means "not made", and the destructor undoes only the
  // nonzero ones.
  guint item_object = 0;
  guint menu_object = 0;
  guint watch = 0;
  guint host_registered = 0;
  guint host_unregistered = 0;

  Image icon;
  std::string tooltip;
  std::string title;
  // Exported as Status: Active when true, Passive when false.
  bool visible = true;
  // Exported as ItemIsMenu.
  bool item_is_menu = false;

  // What the watcher answered: it took the item, and a host shows its items.
  // A watcher that leaves takes both along; answers meant for one that has
  // left since (an older generation) are dropped.
  unsigned generation = 0;
  // Set from the RegisterStatusNotifierItem reply.
  bool registered = false;
  // Whether the watcher says a host is registered.
  bool host = false;
  // The value last reported through on_shown.
  bool shown = false;

  // The root at index 0, then items depth first; the index is the dbusmenu id.
  std::vector<SniMenuEntry> menu;  // by id
  // Sent with every GetLayout reply and raised by layout_changed, so hosts can tell stale layouts
  // from new ones.
  std::uint32_t revision = 1;
  // Picks already answered on the bus, queued until the answers are flushed or the wait ends.
  std::vector<std::pair<int, std::string>> answered_picks;  // waiting for their answers to leave
  // Id of the fallback timeout source, 0 while none is pending.
  guint answer_wait = 0;

  // The menu's entries, depth first; the root first.
  void build_menu(const std::vector<MenuItemSpec>& items) {
    // For items [A, Sub{B, C}, D], the ids come out as A=1, Sub=2, B=3, C=4, D=5; the root's
    // children are [1, 2, 5] and Sub's are [3, 4].
    menu.clear();
    menu.emplace_back();
    add_entries(0, items);
  }
  void add_entries(int parent, const std::vector<MenuItemSpec>& items) {
    for (const auto& item : items) {
      // Taken before the push, so it equals the new entry's index.
      const int id = static_cast<int>(menu.size());
      SniMenuEntry entry;
      entry.spec = item;
      entry.spec.children.clear();
      menu.push_back(std::move(entry));
      // The parent is reached by index, not by a reference held across push_back, because
      // push_back may reallocate the vector.
      menu[parent].children.push_back(id);
      if (item.kind == MenuItemKind::submenu) add_entries(id, item.children);
    }
  }

  // Builds the (ia{sv}av) node. A negative depth recurses without limit, 0 omits the children and
  // 1 gives only the direct children, each wrapped in a variant.
  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (const int child : menu[id].children) {
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? depth : depth - 1));
      }
    }
    // Passing the builder's address makes g_variant_new end it.
    return g_variant_new("(i@a{sv}av)", id, entry_properties(menu[id], id), &children);
  }

  bool known(int id) const { return id >= 0 && static_cast<std::size_t>(id) < menu.size(); }

  // Without a bus, a floating argument is sunk and released so it is not leaked.
  void emit(const char* interface, const char* path, const char* name, GVariant* arguments) {
    if (!bus) {
      if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
      return;
    }
    g_dbus_connection_emit_signal(bus.get(), nullptr, path, interface, name, arguments, nullptr);
  }
  void emit_item(const char* name, GVariant* arguments = nullptr) {
    emit("org.kde.StatusNotifierItem", kItemPath, name, arguments);
  }

  // on_shown fires only when registered && host actually changes.
  void update_shown() {
    const bool now = registered && host;
    if (now == shown) return;
    shown = now;
    if (handlers.on_shown) handlers.on_shown(now);
  }

  // One asynchronous call to the watcher; `answered` gets its reply, or its
  // error, unless the item went or the watcher changed meanwhile.
  using Answered = void (Impl::*)(GVariant* reply, const GError* error);
  // Heap context for one watcher call; on_watcher_answer frees it whatever the outcome.
  struct Call {
    Impl* self;
    unsigned generation;
    Answered answered;
  };
  void call_watcher(const char* interface, const char* method, GVariant* arguments,
                    const GVariantType* reply_type, Answered answered) {
    g_dbus_connection_call(bus.get(), kWatcherName, kWatcherPath, interface, method, arguments,
                           reply_type, G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(),
                           &Impl::on_watcher_answer, new Call{this, generation, answered});
  }
  // The cancellation check must come before anything reads call->self, because cancellation
  // happens only in the destructor.
  static void on_watcher_answer(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Call> call(static_cast<Call*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A cancel means the item is gone: nothing of it may be touched.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    // The watcher has vanished or reappeared since this call was sent, so its answer no longer
    // applies.
    if (call->generation != call->self->generation) return;
    (call->self->*call->answered)(reply, error);
  }

  // The item's object path is passed as the service argument, so the watcher takes this
  // connection's unique name as the owner.
  void register_with_watcher() {
    call_watcher(kWatcherInterface, "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath),
                 nullptr, &Impl::on_registered);
  }
  void on_registered(GVariant* reply, const GError* error) {
    // Any reply means the watcher accepted the item; an error leaves it unregistered and unshown.
    registered = reply != nullptr;
    if (!registered) {
      base::log_warn("трей: панель не приняла значок: {}", remote_error_text(error));
      update_shown();
      return;
    }
    // The host is asked about only after registration succeeds.
    ask_for_host();
  }

  void ask_for_host() {
    call_watcher("org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                 G_VARIANT_TYPE("(v)"), &Impl::on_host_known);
  }
  // A watcher that cannot say whether a host is there is taken at its word
  // that it took the item.
  void on_host_known(GVariant* reply, const GError*) {
    // Defaults to true when the Get call fails or answers with something other than a boolean.
    host = true;
    if (reply != nullptr) {
      g_autoptr(GVariant) value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        host = g_variant_get_boolean(value) != FALSE;
      }
    }
    update_shown();
  }

  static void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Shown still also needs registered, so a host signal before registration changes nothing
    // visible.
    self->host = true;
    self->update_shown();
  }
  // Another host may still be there: the watcher is asked.
  static void on_host_unregistered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant*, gpointer data) {
    // Rather than clearing host, the watcher is queried again, since another host may remain.
    static_cast<Impl*>(data)->ask_for_host();
  }

  // Raising the generation makes replies still pending from the previous watcher be ignored.
  void forget_watcher() {
    ++generation;
    registered = false;
    host = false;
    update_shown();
  }
  // This also runs when the watcher already owns its name at the moment the watch starts. The
  // state is reset before registering so that a new owner starts clean.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->forget_watcher();
    self->register_with_watcher();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->forget_watcher();
  }

  // The error is const, so the remote-error prefix is stripped from a copy.
  static std::string remote_error_text(const GError* error) {
    if (error == nullptr) return "?";
    g_autoptr(GError) copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    return copy->message != nullptr ? copy->message : "?";
  }

  // The session bus is reached without holding the event loop: a bus that
  // does not answer leaves the item unshown, and the program responsive.
  void connect(const gchar* address) {
    // The message-bus flag makes the connection do the bus handshake, so the result is a named
    // session-bus connection like g_bus_get's.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), &Impl::on_connected, this);
  }
  // On cancellation, data may point at a destroyed Impl, so only the returned bus, if any, is
  // released.
  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      if (bus != nullptr) g_object_unref(bus);
      return;
    }
    auto* self = static_cast<Impl*>(data);
    if (bus == nullptr) {
      base::log_warn("трей: сессионная шина недоступна: {}", error ? error->message : "?");
      return;
    }
    // The GObjectPtr takes over the reference that the finish call returned.
    self->bus.reset(bus);
    self->attach();
  }

  // On the bus: the item and its menu exported, the watcher followed.
  void attach();

  // Any name not listed, i.e. the icon-name properties and AttentionMovieName, gets an empty
  // string. Id falls back to "tray" when no program name is set.
  GVariant* item_property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(g_get_prgname() ? g_get_prgname() : "tray");
    if (name == "Title") return g_variant_new_string(title.c_str());
    if (name == "Status") return g_variant_new_string(visible ? "Active" : "Passive");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps({});
    if (name == "ToolTip") {
      // ToolTip is (icon name, pixmaps, title, body): the tooltip text goes in the title slot and
      // the other slots stay empty.
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(item_is_menu);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names: the pixels stand instead
  }

  static GVariant* get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError**, gpointer data) {
    return static_cast<Impl*>(data)->item_property(name);
  }

  // The reply is sent before any handler runs, so a handler that replaces or ends the tray does
  // not leave the caller waiting. Coordinates are ignored, and Scroll is answered and then
  // ignored.
  static void call_item(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name = method;
    const auto run = [](const std::function<void()>& handler) {
      if (handler) handler();
    };
    if (name == "Activate") run(self->handlers.on_activate);
    if (name == "SecondaryActivate") run(self->handlers.on_secondary_activate);
    if (name == "ContextMenu") run(self->handlers.on_context_menu);
  }

  static GVariant* get_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError**, gpointer) {
    const std::string_view property = name;
    // IconThemePath falls through to the empty string array at the end.
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);
  }

  void call_menu(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      // Depth defaults to -1, the whole subtree; the requested property names are ignored and
      // every property is sent.
      gint parent = 0, depth = -1;
      g_variant_get(parameters, "(ii^a&s)", &parent, &depth, nullptr);
      // An unknown parent id gets an InvalidArgs error instead of a layout.
      if (!known(parent)) return unknown_entry(invocation);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", revision, layout(parent, depth)));
    } else if (method == "GetGroupProperties") {
      // Unknown ids are skipped silently; an empty id list returns every entry, root included.
      g_autoptr(GVariantIter) ids = nullptr;
      g_variant_get(parameters, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder found;
      g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
      const auto add = [&](int id) {
        if (known(id))
          g_variant_builder_add(&found, "(i@a{sv})", id, entry_properties(menu[id], id));
      };
      gint id = 0;
      bool any = false;
      while (g_variant_iter_next(ids, "i", &id)) {
        add(id);
        any = true;
      }
      if (!any) {
        for (std::size_t at = 0; at < menu.size(); ++at) add(static_cast<int>(at));
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
    } else if (method == "GetProperty") {
      gint id = 0;
      const gchar* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      if (!known(id)) return unknown_entry(invocation);
      // The map is sunk so that this function owns it and the autoptr frees it after the lookup.
      g_autoptr(GVariant) properties = g_variant_ref_sink(entry_properties(menu[id], id));
      g_autoptr(GVariant) value = g_variant_lookup_value(properties, name, nullptr);
      // A property absent from the map, such as enabled on an enabled entry, is reported as an
      // error.
      if (!value) return unknown_entry(invocation);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    } else if (method == "Event") {
      gint id = 0;
      const gchar* event = nullptr;
      // The event data and timestamp are ignored; only the id and the event name matter.
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // The reply was queued just above, and the pick waits for it to be flushed.
      after_answer({{id, event}});
    } else if (method == "EventGroup") {
      g_autoptr(GVariantIter) events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      std::vector<std::pair<int, std::string>> picked;
      gint id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        picked.emplace_back(id, event);
      }
      // No ids are reported as failed, even for unknown ones; those are dropped later in
      // menu_event.
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      after_answer(std::move(picked));
    } else if (method == "AboutToShow") {
      // False tells the host the menu needs no refresh before opening.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else {  // AboutToShowGroup
      // Reports no entries needing update and no erroneous ids.
      GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
      GVariant* no_errors = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", none, no_errors));
    }
  }

  static void unknown_entry(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, "no such entry");
  }

  // A pick reaches its handler once the call's answer has left for the bus:
  // the handler may end the program ("Выход"), and the panel must not see its
  // call fail. A bus that takes no writes holds the picks for a second at most.
  void after_answer(std::vector<std::pair<int, std::string>> picks) {
    // When picks are already waiting, a flush and a timer are in flight, and the new picks join
    // that batch.
    const bool waiting = !answered_picks.empty();
    answered_picks.insert(answered_picks.end(), std::make_move_iterator(picks.begin()),
                          std::make_move_iterator(picks.end()));
    if (waiting) return;
    // Whichever finishes first, the flush or the timeout, delivers the batch; deliver_picks then
    // removes the pending timer.
    g_dbus_connection_flush(bus.get(), cancellable.get(), &Impl::on_answers_sent, this);
    answer_wait = g_timeout_add(kAnswerWaitMs, &Impl::on_answer_wait_over, this);
  }

  // A cancelled flush means the item is being destroyed, so data must not be used.
  static void on_answers_sent(GObject* source, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    static_cast<Impl*>(data)->deliver_picks();
  }

  static gboolean on_answer_wait_over(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Cleared first so that deliver_picks does not remove the source that is currently
    // dispatching.
    self->answer_wait = 0;
    self->deliver_picks();
    return G_SOURCE_REMOVE;
  }

  void deliver_picks() {
    if (answer_wait != 0) g_source_remove(answer_wait);
    answer_wait = 0;
    // The queue is moved out before handlers run, so a pick arriving during a handler starts a new
    // batch instead of changing this loop's vector.
    const auto picks = std::exchange(answered_picks, {});
    for (const auto& [id, event] : picks) menu_event(id, event);
  }

  // The handler may replace the menu.
  void menu_event(int id, std::string_view event) {
    // Only "clicked" counts; other dbusmenu events such as hover or open are dropped, as are the
    // root and out-of-range ids.
    if (event != "clicked" || id == 0 || !known(id)) return;
    const MenuItemSpec& spec = menu[id].spec;
    if (spec.kind == MenuItemKind::separator || spec.kind == MenuItemKind::submenu) return;
    if (!spec.enabled || !handlers.on_menu) return;
    // The id is copied out before the call because the handler may rebuild menu and invalidate
    // spec.
    handlers.on_menu(std::string(spec.id));
  }

  static void call_menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<Impl*>(data)->call_menu(method, parameters, invocation);
  }

  // Parent 0 in the signal tells hosts that the whole tree changed.
  void layout_changed() {
    ++revision;
    emit("com.canonical.dbusmenu", kMenuPath, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
  }
};

// Exports both objects, then follows the host signals and the watcher's name. If either export
// fails it stops, so no watcher is followed and the item is never shown.
void SniItem::Impl::attach() {
  // Static, because GDBus keeps the table pointer for as long as the object stays registered.
  static const GDBusInterfaceVTable item_table{
      &Impl::call_item, &Impl::get_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_table{
      &Impl::call_menu_method, &Impl::get_menu_property, nullptr, {}};
  GDBusNodeInfo* info = interfaces();
  GDBusConnection* connection = bus.get();
  // Closing this connection, as the destructor does, must not end the process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  item_object = g_dbus_connection_register_object(connection, kItemPath, info->interfaces[0],
                                                  &item_table, this, nullptr, nullptr);
  menu_object = g_dbus_connection_register_object(connection, kMenuPath, info->interfaces[1],
                                                  &menu_table, this, nullptr, nullptr);
  if (item_object == 0 || menu_object == 0) {
    base::log_warn("трей: значок не выставлен на сессионной шине");
    return;
  }
  host_registered = g_dbus_connection_signal_subscribe(
      connection, kWatcherName, kWatcherInterface, "StatusNotifierHostRegistered", kWatcherPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_host_registered, this, nullptr);
  host_unregistered = g_dbus_connection_signal_subscribe(
      connection, kWatcherName, kWatcherInterface, "StatusNotifierHostUnregistered", kWatcherPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_host_unregistered, this, nullptr);
  // The watch is started last, so the objects exist before the watcher can be told about the item.
  watch = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         &Impl::on_watcher_appeared, &Impl::on_watcher_vanished,
                                         this, nullptr);
}

SniItem::SniItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Cancellation comes first, so late async callbacks return before reading Impl; then the timer,
// the watch, the subscriptions and the objects are undone, in that order.
SniItem::~SniItem() {
  g_cancellable_cancel(impl_->cancellable.get());
  if (impl_->answer_wait != 0) g_source_remove(impl_->answer_wait);
  if (impl_->watch != 0) g_bus_unwatch_name(impl_->watch);
  GDBusConnection* bus = impl_->bus.get();
  if (bus == nullptr) return;
  for (const guint signal : {impl_->host_registered, impl_->host_unregistered}) {
    if (signal != 0) g_dbus_connection_signal_unsubscribe(bus, signal);
  }
  if (impl_->item_object != 0) g_dbus_connection_unregister_object(bus, impl_->item_object);
  if (impl_->menu_object != 0) g_dbus_connection_unregister_object(bus, impl_->menu_object);
  // The connection's name leaves the bus: the watcher drops the item.
  g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
}

// Returns null when the introspection data fails to parse, or when there is no session bus address
// or only an autolaunch one; otherwise the item exists but shows nothing until the bus connects
// and a watcher answers.
std::unique_ptr<SniItem> SniItem::create(Handlers handlers, const Image& icon,
                                         const std::string& tooltip,
                                         const std::vector<MenuItemSpec>& menu) {
  if (interfaces() == nullptr) return nullptr;
  // Read from the environment, or the session's well-known socket: no bus
  // is asked anything yet.
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus there is no watcher either; none is started for it.
  if (address == nullptr || g_str_has_prefix(address, "autolaunch:")) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  impl->icon = icon;
  impl->tooltip = tooltip;
  // The title starts out equal to the tooltip.
  impl->title = tooltip;
  impl->build_menu(menu);
  // The raw pointer is taken before ownership moves, and connect runs only once the SniItem owns
  // the Impl, whose address does not change.
  Impl* self = impl.get();
  auto item = std::make_unique<SniItem>(std::move(impl));
  self->connect(address);
  return item;
}

// The last value passed to on_shown; false until a watcher has accepted the item and reported a
// host.
bool SniItem::shown() const {
  return impl_->shown;
}

// The signal carries no data; hosts re-read IconPixmap. Without a bus only the stored icon
// changes.
void SniItem::set_icon(const Image& icon) {
  impl_->icon = icon;
  impl_->emit_item("NewIcon");
}

void SniItem::set_tooltip(const std::string& tooltip) {
  impl_->tooltip = tooltip;
  impl_->emit_item("NewToolTip");
}

void SniItem::set_title(const std::string& title) {
  impl_->title = title;
  impl_->emit_item("NewTitle");
}

void SniItem::set_visible(bool visible) {
  impl_->visible = visible;
  // NewStatus carries the new status string, matching the Status property.
  impl_->emit_item("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
}

void SniItem::set_menu_on_left_click(bool on_left) {
  // No signal is sent; hosts see the change only when they read ItemIsMenu again.
  impl_->item_is_menu = on_left;
}

// The whole table is rebuilt, so ids may change, and the raised revision tells hosts to fetch the
// layout again.
void SniItem::set_menu(const std::vector<MenuItemSpec>& menu) {
  impl_->build_menu(menu);
  impl_->layout_changed();
}

// Scans every entry after the root; each check entry with this id and a different state is updated
// and announced with its own ItemsPropertiesUpdated. An unknown id, or an unchanged state, sends
// nothing.
void SniItem::set_checked(const std::string& id, bool checked) {
  for (std::size_t at = 1; at < impl_->menu.size(); ++at) {
    MenuItemSpec& spec = impl_->menu[at].spec;
    if (spec.id != id || spec.kind != MenuItemKind::check || spec.checked == checked) continue;
    spec.checked = checked;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add(&changed, "(i@a{sv})", static_cast<int>(at),
                          entry_properties(impl_->menu[at], static_cast<int>(at)));
    GVariant* removed = g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0);
    impl_->emit("com.canonical.dbusmenu", kMenuPath, "ItemsPropertiesUpdated",
                g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&changed), removed));
  }
}

}  // namespace tolm::platform
