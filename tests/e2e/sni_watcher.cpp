/*
 * Serves the StatusNotifierWatcher D-Bus interface on the session bus from a thread of its own,
 * and talks to the tray items that register with it the way a panel does. The constructor opens
 * two connections. bus_ carries the watcher object, whose callbacks run in a private main context
 * that serve() loops on. caller_ makes synchronous calls to items: properties, menu layout, clicks
 * and activation. on_call records each accepted registration under mutex_, and wait_item polls
 * that list from the test thread. set_host flips what IsStatusNotifierHostRegistered reports and
 * emits the matching signal.
 */
#include "sni_watcher.hpp"

#include <cstring>

namespace tolm::test {

namespace {

constexpr const char* kWatcherXml = R"XML(<node>
<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface>
</node>)XML";

// Opens a new connection to the session bus address, not the process-wide shared one, so each
// caller owns and closes its own. Returns null when no address is found or the connection fails.
// Exit-on-close is switched off so a bus that goes away does not end the test process.
GDBusConnection* connect_session() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Byte arrays (pixels) as their size: the test reads their shape.
base::Json to_json(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    return base::Json(g_variant_get_boolean(value) != FALSE);
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
    return base::Json(g_variant_get_int32(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    return base::Json(g_variant_get_uint32(value));
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return base::Json(g_variant_get_string(value, nullptr));
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    return base::Json(g_variant_n_children(value));
  }
  // A boxed value is unwrapped, so a variant holding a string reads as that string.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    base::Json json = to_json(inner);
    g_variant_unref(inner);
    return json;
  }
  // Every other container (tuples, arrays, dict entries) becomes an array of its children in
  // order. An IconPixmap of type a(iiay) holding one 32x32 image therefore reads as [[32, 32,
  // 4096]], since 32*32*4 bytes are counted, not listed.
  if (g_variant_is_container(value)) {
    base::Json list = base::Json::array();
    for (gsize at = 0; at < g_variant_n_children(value); ++at) {
      GVariant* child = g_variant_get_child_value(value, at);
      list.push_back(to_json(child));
      g_variant_unref(child);
    }
    return list;
  }
  // Types not handled above, such as doubles or 64-bit integers, come out as null.
  return base::Json(nullptr);
}

// Runs on the serving thread for every method call on the watcher object; data is the SniWatcher
// passed when the object was registered.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer data) {
  auto* watcher = static_cast<SniWatcher*>(data);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0 && !watcher->accepts_items()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "items are not taken here");
    return;
  }
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* given = nullptr;
    g_variant_get(parameters, "(&s)", &given);
    SniWatcher::Item item;
    // The argument is either an object path or a bus name. A path such as "/org/x/Item" sent from
    // ":1.7" gives service ":1.7" at that path. A name gives that name at the default
    // "/StatusNotifierItem".
    const bool path_given = given[0] == '/';
    item.service = path_given ? sender : given;
    item.path = path_given ? given : "/StatusNotifierItem";
    watcher->registered(item);
    // The signal carries service and path joined, for example ":1.7/StatusNotifierItem".
    const std::string registered = item.service + item.path;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", registered.c_str()), nullptr);
  }
  // RegisterStatusNotifierHost, like an accepted item, gets an empty reply and leaves host_ as it
  // was; only set_host changes it.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Only IsStatusNotifierHostRegistered follows state. ProtocolVersion is 0, and
// RegisteredStatusNotifierItems, like any other name, reads as an empty string list whatever
// items_ holds.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer data) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) {
    return g_variant_new_boolean(static_cast<SniWatcher*>(data)->host() ? TRUE : FALSE);
  }
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// One call as a panel makes it; none on failure.
GVariant* call(GDBusConnection* bus, const SniWatcher::Item& item, const std::string& path,
               const char* interface, const char* method, GVariant* arguments) {
  // Blocks up to 30000 ms and checks no reply type; a non-null reply is owned by the caller, who
  // must unref it.
  return g_dbus_connection_call_sync(bus, item.service.c_str(), path.c_str(), interface, method,
                                     arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
                                     nullptr);
}

}  // namespace

SniWatcher::SniWatcher(bool accept_items) : accept_items_(accept_items) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // caller_ is made before context_ is pushed; only bus_ is tied to the private context.
  caller_ = connect_session();
  g_main_context_push_thread_default(context_);
  // bus_ and the object registered on it are set up while context_ is the thread default, so
  // on_call and on_get are dispatched in context_, which only the serve() thread runs.
  bus_ = connect_session();
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // Static because the table must outlive the registration; with no set handler, every property is
  // read-only.
  static const GDBusInterfaceVTable table{&on_call, &on_get, nullptr, {}};
  if (bus_ != nullptr && info != nullptr) {
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                                &table, this, nullptr, nullptr);
  }
  if (info != nullptr) g_dbus_node_info_unref(info);
  g_main_context_pop_thread_default(context_);
  // Any failure returns before serving_ is set and before the thread exists, so the destructor has
  // no thread to join.
  if (bus_ == nullptr || caller_ == nullptr || object_ == 0) return;
  // Flag 4 is DBUS_NAME_FLAG_DO_NOT_QUEUE, so a name already held elsewhere fails at once instead
  // of waiting in line; answer 1 means primary owner.
  GVariant* owned = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  if (owned == nullptr) return;
  guint32 answer = 0;
  g_variant_get(owned, "(u)", &answer);
  g_variant_unref(owned);
  serving_ = answer == 1;
  // The thread starts whether or not the name was won, so the object still answers on bus_'s
  // unique name.
  thread_ = std::thread([this] { serve(); });
}

void SniWatcher::serve() {
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

// The loop is stopped and joined first, so no callback runs while the object is unregistered and
// the connections are closed; the loop and context are freed last.
SniWatcher::~SniWatcher() {
  if (thread_.joinable()) {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
  for (GDBusConnection* bus : {bus_, caller_}) {
    if (bus == nullptr) continue;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// host_ is written here on the test thread and read by on_get on the serving thread. The signal
// goes out with no destination, prompting the launcher to read IsStatusNotifierHostRegistered
// again.
void SniWatcher::set_host(bool present) {
  host_ = present;
  g_dbus_connection_emit_signal(
      bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
      present ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
      nullptr);
}

// Called from on_call on the serving thread; mutex_ is the one wait_item takes.
void SniWatcher::registered(Item item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

// Polls every 20 ms and returns the earliest item without removing it, so repeated calls give the
// same item. A zero timeout still checks once.
std::optional<SniWatcher::Item> SniWatcher::wait_item(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) return items_.front();
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Properties.Get answers a one-field tuple holding a variant; to_json turns that into a
// one-element array with the variant unwrapped, so at(0) is the value itself, for example "Active"
// for Status.
std::optional<base::Json> SniWatcher::property(const Item& item, const std::string& name) {
  GVariant* reply = call(caller_, item, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (reply == nullptr) return std::nullopt;
  base::Json json = to_json(reply).at(0);
  g_variant_unref(reply);
  return json;
}

// The item's Menu property gives the dbusmenu object path. GetLayout(0, -1, []) asks for the whole
// tree from the root with all properties. Only the root's direct children are listed, each as its
// id plus whichever of five properties it carries.
std::optional<base::Json> SniWatcher::menu(const Item& item) {
  const auto path = property(item, "Menu");
  if (!path || !path->is_string()) return std::nullopt;
  GVariant* reply =
      call(caller_, item, path->get<std::string>(), "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return std::nullopt;
  GVariant* root = nullptr;
  guint32 revision = 0;
  // The layout is (id, properties, children), and each child is a variant holding another such
  // triple, so it must be unboxed before its fields are read.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  base::Json entries = base::Json::array();
  for (gsize at = 0; at < g_variant_n_children(children); ++at) {
    GVariant* boxed = g_variant_get_child_value(children, at);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    g_variant_get_child(child, 1, "@a{sv}", &properties);
    base::Json entry = {{"id", id}};
    for (const char* name : {"label", "type", "toggle-type", "toggle-state", "enabled"}) {
      if (GVariant* value = g_variant_lookup_value(properties, name, nullptr)) {
        entry[name] = to_json(value);
        g_variant_unref(value);
      }
    }
    entries.push_back(std::move(entry));
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// Sends the dbusmenu "clicked" event for an id that menu() reports, with an int32 0 payload and
// timestamp 0. True means only that the call got a reply.
bool SniWatcher::click(const Item& item, int id) {
  const auto path = property(item, "Menu");
  if (!path || !path->is_string()) return false;
  GVariant* reply = call(caller_, item, path->get<std::string>(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// Asks for the primary action at position (0, 0), as a click on the icon would; success again
// means only that a reply came.
bool SniWatcher::activate(const Item& item) {
  GVariant* reply = call(caller_, item, item.path, "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace tolm::test
