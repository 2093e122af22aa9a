#include "shell/gtk/session_bus.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace tolm::platform {

namespace {

std::atomic<bool> given_up{false};

// The one reach of the run.
struct Reach {
  std::mutex mutex;
  std::condition_variable answered_changed;
  bool answered = false;
  GCancellable* cancellable = g_cancellable_new();
  // Kept for the whole run: the shared connection stays up for every user.
  GDBusConnection* bus = nullptr;

  // Ends the wait of the timer, whatever the answer.
  void answer() {
    {
      std::lock_guard lock(mutex);
      answered = true;
    }
    answered_changed.notify_all();
  }
};
// Never destroyed: a timer thread may still wait on it when the process ends.
Reach& the_reach() {
  static Reach* const reach = new Reach;
  return *reach;
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  Reach& reach = the_reach();
  reach.answer();
  if (bus == nullptr) {
    given_up = true;
    // A cancel is the timer's, which has said why.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      base::log_warn("сессионная шина недоступна: {}", error != nullptr ? error->message : "?");
    }
    return;
  }
  reach.bus = bus;
  g_signal_connect(
      bus, "closed",
      G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) { given_up = true; }), nullptr);
}

}  // namespace

void reach_session_bus(std::chrono::milliseconds limit) {
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // No bus is started for the program where the session has none.
  if (address == nullptr || g_str_has_prefix(address, "autolaunch:")) return;
  Reach& reach = the_reach();
  g_bus_get(G_BUS_TYPE_SESSION, reach.cancellable, &on_bus, nullptr);
  // Not a timer of the event loop: the loop may be the one held by the bus.
  std::thread([&reach, limit] {
    std::unique_lock lock(reach.mutex);
    if (reach.answered_changed.wait_for(lock, limit, [&reach] { return reach.answered; })) return;
    lock.unlock();
    base::log_warn("сессионная шина не ответила за {} с — работаем без неё", limit.count() / 1000);
    g_cancellable_cancel(reach.cancellable);
  }).detach();
}

bool session_bus_given_up() {
  return given_up.load();
}

}  // namespace tolm::platform
