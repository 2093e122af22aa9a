#pragma once
// Events between pages: a listener is a channel of one document that outlives
// the call that registered it; an event reaches every listener of its name,
// or those in the window it is addressed to. The app and notification
// modules keep their listeners the same way. The shell's own DOM events
// ("tolm:…") do not pass through here. Whatever reaches a page on its own
// (events, tray clicks, menu picks) goes to the document that asked for it
// only, as answers do.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct App;
struct CommandCall;

struct PageListener {
  std::uint64_t id = 0;
  std::string label;           // the window whose document listens
  std::uint64_t document = 0;  // that document, as the transport counts them
  std::string event;
  std::uint64_t channel = 0;
};

// How many listeners one window may hold in one registry, and how large an
// event's payload may be as JSON: each emit costs every window a script of
// that size.
inline constexpr std::size_t kMaxWindowListeners = 256;
inline constexpr std::size_t kMaxEventPayloadBytes = std::size_t{256} * 1024;
// How many emits of one window may wait for delivery: past it an emit is
// refused ("Слишком много событий в очереди окна: не больше {}").
inline constexpr std::size_t kMaxQueuedEmits = 256;

class ListenerRegistry {
 public:
  // Refused ("Слишком много слушателей событий в окне: не больше {}") past
  // kMaxWindowListeners in the window.
  Result<std::uint64_t> add(std::string label, std::uint64_t document, std::string event,
                            std::uint64_t channel);
  // False when the window has no such listener.
  bool remove(const std::string& label, std::string_view event, std::uint64_t id);
  std::vector<PageListener> of_event(std::string_view event) const;
  void drop_window(const std::string& label);
  std::size_t size() const;
  // Held while one event is on its way to the pages.
  std::mutex& delivery() { return delivery_; }

 private:
  mutable std::mutex mutex_;
  std::vector<PageListener> listeners_;
  std::mutex delivery_;  // one event reaches the pages at a time, in order
  std::uint64_t next_ = 1;
};

// The listeners of the event module.
struct EventListeners : ListenerRegistry {};

// Each window's emits, each window's in the order they were made, delivered
// one at a time by a thread of their own (never the shared pool, whose
// commands a flood of events would hold up). The windows take turns, so that
// one window's flood does not hold up another's events.
class EmitQueues {
 public:
  EmitQueues() = default;
  EmitQueues(const EmitQueues&) = delete;
  EmitQueues& operator=(const EmitQueues&) = delete;
  // Lets the delivery under way end; drops what still waits.
  ~EmitQueues();

  // Queues one delivery of the window `label`; refused when kMaxQueuedEmits
  // of its deliveries wait already.
  Status add(const std::string& label, std::function<void()> delivery);

 private:
  void deliver();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::deque<std::function<void()>>> waiting_;
  std::string last_;  // the window whose delivery ran last
  bool stopping_ = false;
  std::jthread thread_;  // started with the first delivery
};

// Names are 1 to 256 of A–Z, a–z, 0–9, '-', '/', ':', '_'; otherwise
// "Недопустимое имя события: {}".
Status check_event_name(std::string_view name);

// Hands a message to a channel of the document `document` in window `label`;
// fails when the window is gone, drops it when that document was replaced.
Status push_to_page(App& app, const std::string& label, std::uint64_t document,
                    std::uint64_t channel, const base::Json& message);

// Sends {event, id, payload} to each listener of `event` in `registry`, in
// the window `target` only when one is given: the payload is written once and
// each document gets one script, which hands it to its listeners. A payload
// over kMaxEventPayloadBytes is refused ("Данные события больше {} байт");
// otherwise the count of documents reached.
Result<std::size_t> deliver_event(App& app, ListenerRegistry& registry, std::string_view event,
                                  const base::Json& payload,
                                  const std::optional<std::string>& target);

// The bodies every listener registry shares: {event, handler} registers the
// caller's listener and answers its id; {event, <id_name>} removes it.
Answer listen_command(ListenerRegistry& registry, const CommandCall& call);
Answer unlisten_command(ListenerRegistry& registry, const CommandCall& call,
                        std::string_view id_name);

// The commands of the module, for the framework command table.
std::vector<Command> event_module_commands();

}  // namespace tolm::shell
