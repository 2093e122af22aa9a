/*
 * Fakes that keep in public fields the state the shell set and, in `calls`, one string per request
 * in order, so tests can assert both the result and the sequence. Flags and optional error strings
 * make chosen requests fail with a given text. FakeTray also plays the desktop's and the user's
 * side: `show_on_screen` and `pick` call the handlers from the spec. `reenter_on_set` models a
 * toolkit that fires the menu handler when a mark is set. FakeNotifications guards its lists with
 * a mutex and keeps the action callback for a test to invoke.
 */
#pragma once
// Fakes of the tray, the start-at-logon entry, the notification service and
// the sound player, recording what the shell asks of them.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart_entry.hpp"
#include "platform/desktop_notifications.hpp"
#include "platform/sound.hpp"
#include "platform/tray.hpp"

namespace tolm::test {

class FakeTray final : public platform::Tray {
 public:
  // Seeds `checks` from the check items of the spec so `is_checked` can answer for them; icon and
  // tooltip start as the spec gives them.
  explicit FakeTray(platform::TraySpec spec) : spec(std::move(spec)) {
    for (const auto& item : this->spec.menu) {
      if (item.kind == platform::MenuItemKind::check) checks[item.id] = item.checked;
    }
    icon = this->spec.icon;
    tooltip = this->spec.tooltip;
  }

  Status set_icon(const platform::Image& image) override {
    // Recorded before the failure check, so `calls` lists every attempt, whether it failed or not.
    calls.push_back("set_icon");
    if (fail_changes) return fail("icon failed");
    icon = image;
    return {};
  }
  Status set_tooltip(std::string text) override {
    calls.push_back("set_tooltip:" + text);
    if (fail_changes) return fail("tooltip failed");
    tooltip = std::move(text);
    return {};
  }
  Result<bool> is_checked(std::string_view id) override {
    // Fails when `fail_reads` is set, or for an id that has no check entry.
    if (fail_reads) return fail("read failed");
    auto it = checks.find(std::string(id));
    if (it == checks.end()) return fail("no item");
    return it->second;
  }
  Status set_checked(std::string_view id, bool checked) override {
    // Unlike the other setters, this one ignores `fail_changes` and always succeeds.
    calls.push_back(std::string("set_checked:") + (checked ? "true" : "false"));
    checks[std::string(id)] = checked;
    // What an unguarded toolkit does: setting the mark activates the item.
    if (reenter_on_set && spec.on_menu) spec.on_menu(*this, std::string(id));
    return {};
  }

  Status set_menu(std::vector<platform::MenuItemSpec> menu) override {
    calls.push_back("set_menu");
    if (fail_changes) return fail("menu failed");
    spec.menu = std::move(menu);
    return {};
  }
  Status set_visible(bool value) override {
    calls.push_back(std::string("set_visible:") + (value ? "true" : "false"));
    visible = value;
    return {};
  }
  Status set_title(std::string text) override {
    calls.push_back("set_title:" + text);
    title = std::move(text);
    return {};
  }
  Status set_menu_on_left_click(bool on_left) override {
    calls.push_back(std::string("set_menu_on_left_click:") + (on_left ? "true" : "false"));
    spec.menu_on_left_click = on_left;
    return {};
  }

  // A tray of the desktop shows the icon now, or no longer does.
  void show_on_screen(bool shown) {
    if (spec.on_shown) spec.on_shown(shown);
  }

  // The user picks an item: a check item's mark flips before the handler.
  void pick(const std::string& id) {
    // Only check items flip. Any other id just reaches the handler, which the spec must provide.
    if (auto it = checks.find(id); it != checks.end()) it->second = !it->second;
    spec.on_menu(*this, id);
  }

  platform::TraySpec spec;
  platform::Image icon;
  std::string tooltip;
  std::string title;
  bool visible = true;
  std::map<std::string, bool> checks;
  std::vector<std::string> calls;
  bool reenter_on_set = false;
  bool fail_reads = false;
  bool fail_changes = false;
};

// `reads` counts every query; `ignore_enable` lets enable succeed while leaving the entry off.
class FakeAutostartEntry final : public platform::AutostartEntry {
 public:
  Result<bool> is_enabled() override {
    ++reads;
    if (read_error) return fail(*read_error);
    return enabled;
  }
  Status enable() override {
    calls.push_back("enable");
    if (enable_error) return fail(*enable_error);
    if (!ignore_enable) enabled = true;
    return {};
  }
  Status disable() override {
    calls.push_back("disable");
    if (disable_error) return fail(*disable_error);
    enabled = false;
    return {};
  }

  bool enabled = false;
  bool ignore_enable = false;
  std::optional<std::string> read_error;
  std::optional<std::string> enable_error;
  std::optional<std::string> disable_error;
  std::vector<std::string> calls;
  int reads = 0;
};

class FakeNotifications final : public platform::DesktopNotifications {
 public:
  // The record is added before the failure check; only notifications shown without error go into
  // `shown`.
  Status show(platform::DesktopNotification notification) override {
    std::lock_guard lock(mutex);
    calls.push_back("show:" + notification.group + "/" + notification.tag);
    if (show_error) return fail(*show_error);
    shown.push_back(std::move(notification));
    return {};
  }
  // Only records the request; `shown` keeps everything ever shown.
  void remove(const std::string& group, const std::string& tag) override {
    std::lock_guard lock(mutex);
    calls.push_back("remove:" + group + "/" + tag);
  }
  void clear_all() override {
    std::lock_guard lock(mutex);
    calls.push_back("clear_all");
  }
  Status set_action_callback(
      std::function<void(std::optional<platform::NotificationData>)> callback) override {
    action_callback = std::move(callback);
    return {};
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<platform::DesktopNotification> shown;
  std::optional<std::string> show_error;
  std::function<void(std::optional<platform::NotificationData>)> action_callback;
};

class FakeSound final : public platform::SoundPlayer {
 public:
  void stop() override { calls.push_back("stop"); }
  // Records the path as text whether or not playing fails.
  Status play(const std::filesystem::path& file) override {
    calls.push_back("play:" + file.string());
    if (fail_play) return fail("no audio device");
    return {};
  }
  std::vector<std::string> calls;
  bool fail_play = false;
};

}  // namespace tolm::test
