#pragma once
// Presence in the chat client: a process-wide stack of the servers of the
// running game clients, and the "discord-presence" thread that owns the
// connection and sends the activity whenever it is woken. Without the chat
// client it retries at least every 15 s; nothing of this is shown to the user.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/rich_presence.hpp"

namespace tolm::shell {

inline constexpr std::string_view kPresenceThreadName = "discord-presence";
inline constexpr std::string_view kDiscordApplicationId = "1319785214170337341";
inline constexpr std::chrono::seconds kPresenceRetryInterval{15};
// The chat client refuses an activity whose details or button labels are
// longer than this; over-long texts are cut so that updates keep working.
inline constexpr std::size_t kDetailsMaxLength = 128;
inline constexpr std::size_t kButtonLabelMaxLength = 32;

// Names one pushed server text, so that the client that ended removes its own.
using PresenceEntry = std::uint64_t;

struct PresenceSnapshot {
  std::vector<std::string> texts;  // the last one current
  std::int64_t start_time = 0;     // Unix seconds
};

struct PresenceSettings {
  std::string site_origin;  // the built-in site origin: https, no path
  std::shared_ptr<platform::RichPresenceConnector> connector;
  std::chrono::milliseconds retry_interval = kPresenceRetryInterval;
  std::int64_t pid = 0;  // carried by SET_ACTIVITY
};

// "В лаунчере · {host}", or "Сервер {last} · {host}" with the server cut to fit.
std::string presence_details(const std::vector<std::string>& texts, std::string_view host);
// The activity object, keys in the order the chat client documents them.
base::Json presence_activity(const std::vector<std::string>& texts, std::int64_t start,
                             std::string_view site_origin);

class PresenceController {
 public:
  struct Shared;

  // Creates the wake channel, the start time and the detached worker thread.
  // Sends no wake. The error is the system's text.
  static Result<std::shared_ptr<PresenceController>> start(PresenceSettings settings);

  // Trims white space; a blank text changes nothing and wakes nothing.
  std::optional<PresenceEntry> push(std::string_view text);
  // Removes that entry if it is still there; wakes the worker in any case
  // (also for a client that had no entry).
  void pop(std::optional<PresenceEntry> entry);
  PresenceSnapshot snapshot() const;
  void wake();
  std::int64_t start_time() const;

  // Closes the channel: the worker handles the wakes already sent and leaves
  // its loop. The process-wide controller is never closed.
  void close();
  // Waits (real time) until the worker has left its loop.
  bool wait_worker_done(std::chrono::milliseconds timeout) const;

  explicit PresenceController(std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

// The process-wide controller: the first call creates it, then sends one
// wake; later calls only wake. A thread that cannot be started stops the
// program.
void init_presence(PresenceSettings settings);
// No-ops before init_presence.
std::optional<PresenceEntry> presence_push(std::string_view text);
void presence_pop(std::optional<PresenceEntry> entry);
// Without a controller: an empty list and the current time.
PresenceSnapshot presence_snapshot();

// Settings of this program: the built-in origin and the local IPC client.
PresenceSettings default_presence_settings(std::string site_origin);

}  // namespace tolm::shell
