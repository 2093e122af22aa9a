#pragma once
// A stand-in for a desktop's StatusNotifierWatcher with a host behind it, on
// the session bus of the test (own_display.sh gives each windowed test one):
// it takes the registrations of the items, and reads an item and its menu as
// a panel would.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace tolm::test {

class SniWatcher {
 public:
  // Owns the watcher's name on the session bus; serves it on a thread of its
  // own. One that does not accept items answers their registration with an
  // error, as a watcher that refuses them does.
  explicit SniWatcher(bool accept_items = true);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  bool serving() const { return serving_; }

  struct Item {
    std::string service;  // the bus name of the item's connection
    std::string path;
  };
  // The first item registered within `timeout`.
  std::optional<Item> wait_item(std::chrono::milliseconds timeout);

  // As a panel reads and uses them: a property of the item ("ToolTip",
  // "Menu"...) as JSON (byte arrays as their size), the menu's entries
  // (id, label, type, toggle-type, toggle-state), a click on an entry.
  std::optional<base::Json> property(const Item& item, const std::string& name);
  std::optional<base::Json> menu(const Item& item);
  bool click(const Item& item, int id);
  bool activate(const Item& item);

  // The host behind the watcher comes or goes (a panel started or closed),
  // while the watcher stays: its property changes and it says so.
  void set_host(bool present);
  bool host() const { return host_; }
  bool accepts_items() const { return accept_items_; }

  // From the watcher's thread: an item registered.
  void registered(Item item);

 private:
  void serve();

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;     // the watcher's own
  GDBusConnection* caller_ = nullptr;  // the panel's
  guint object_ = 0;
  bool serving_ = false;
  const bool accept_items_;
  std::atomic<bool> host_{true};
  std::mutex mutex_;
  std::vector<Item> items_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tolm::test
