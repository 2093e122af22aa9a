/*
 * Carries events from pages to page listeners. ListenerRegistry keeps, under its mutex, which
 * window document listens for which event on which channel. An emit is checked, then queued per
 * window in EmitQueues, whose single thread serves windows in turn and runs deliver_event.
 * deliver_event groups listeners by document and sends each document one script, holding the
 * registry's delivery mutex so whole events reach pages in order.
 */
#include "shell/page_api/page_events.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text_escape.hpp"
#include "platform/invoke_bridge.hpp"
#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

Result<std::uint64_t> ListenerRegistry::add(std::string label, std::uint64_t document,
                                            std::string event, std::uint64_t channel) {
  std::lock_guard lock(mutex_);
  // The cap counts the window's listeners across all events and documents. cmp_greater_equal
  // compares the signed count with the unsigned limit.
  const auto held = std::ranges::count(listeners_, label, &PageListener::label);
  if (std::cmp_greater_equal(held, kMaxWindowListeners)) {
    return fail("Слишком много слушателей событий в окне: не больше {}", kMaxWindowListeners);
  }
  // Ids come from one counter for all windows and are never reused.
  const std::uint64_t id = next_++;
  listeners_.push_back({id, std::move(label), document, std::move(event), channel});
  return id;
}

bool ListenerRegistry::remove(const std::string& label, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Label, event and id must all match, so a window cannot remove another window's listener by
  // guessing its id.
  const auto gone = std::erase_if(listeners_, [&](const PageListener& listener) {
    return listener.id == id && listener.label == label && listener.event == event;
  });
  return gone > 0;
}

// Returns copies, so callers can iterate without holding the registry mutex.
std::vector<PageListener> ListenerRegistry::of_event(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<PageListener> found;
  for (const auto& listener : listeners_) {
    if (listener.event == event) found.push_back(listener);
  }
  return found;
}

void ListenerRegistry::drop_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const PageListener& listener) { return listener.label == label; });
}

std::size_t ListenerRegistry::size() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

EmitQueues::~EmitQueues() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued deliveries are discarded, not run. thread_ is the last member, so its join in the
    // jthread destructor happens before the mutex and condition variable are destroyed.
    waiting_.clear();
  }
  wake_.notify_all();
}

Status EmitQueues::add(const std::string& label, std::function<void()> delivery) {
  {
    std::lock_guard lock(mutex_);
    auto& queue = waiting_[label];
    if (queue.size() >= kMaxQueuedEmits) {
      return fail("Слишком много событий в очереди окна: не больше {}", kMaxQueuedEmits);
    }
    queue.push_back(std::move(delivery));
    // Started lazily and under the mutex, so at most one delivery thread ever exists.
    if (!thread_.joinable()) thread_ = std::jthread([this] { deliver(); });
  }
  wake_.notify_one();
  return {};
}

void EmitQueues::deliver() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // The next window after the one served last, in label order.
    auto it = waiting_.upper_bound(last_);
    if (it == waiting_.end()) it = waiting_.begin();
    last_ = it->first;
    auto delivery = std::move(it->second.front());
    it->second.pop_front();
    // Empty queues are erased, so an empty waiting_ means no work and the wait predicate holds.
    if (it->second.empty()) waiting_.erase(it);
    // The lock is released while the delivery runs, so windows can keep queuing meanwhile.
    lock.unlock();
    delivery();
    lock.lock();
  }
}

Status check_event_name(std::string_view name) {
  const bool valid = !name.empty() && name.size() <= 256 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
  if (!valid) return fail("Недопустимое имя события: {}", name);
  return {};
}

Status push_to_page(App& app, const std::string& label, std::uint64_t document,
                    std::uint64_t channel, const base::Json& message) {
  auto window = app.desktop.window(label);
  if (!window) return fail("окно {} закрыто", label);
  return window->eval_in(document, platform::channel_script(channel, message));
}

Result<std::size_t> deliver_event(App& app, ListenerRegistry& registry, std::string_view event,
                                  const base::Json& payload,
                                  const std::optional<std::string>& target) {
  const std::string payload_text = base::script_literal(payload);
  // The size is measured on the serialized text that each page will receive.
  if (payload_text.size() > kMaxEventPayloadBytes) {
    return fail("Данные события больше {} байт", kMaxEventPayloadBytes);
  }
  // One script per document: its listeners as [channel, id] pairs.
  std::map<std::pair<std::string, std::uint64_t>, base::Json> documents;
  for (const auto& listener : registry.of_event(event)) {
    if (target && listener.label != *target) continue;
    // For example, two listeners of window w in document 2 on channels 7 and 9, with ids 1 and 4,
    // give one entry [[7,1],[9,4]].
    auto& pairs = documents[{listener.label, listener.document}];
    if (pairs.is_null()) pairs = base::Json::array();
    pairs.push_back(base::Json::array({listener.channel, listener.id}));
  }
  const std::string event_text = base::script_literal(base::Json(event));
  // Held across all documents, so two events' scripts never interleave between pages. drop_window
  // below takes only the registry mutex, not this one.
  std::lock_guard order(registry.delivery());
  std::size_t reached = 0;
  for (const auto& [where, pairs] : documents) {
    const auto& [label, document] = where;
    auto window = app.desktop.window(label);
    if (!window) {
      // A vanished window's listeners are dropped from the registry as they are met.
      registry.drop_window(label);
      continue;
    }
    const std::string script =
        fmt::format("window.__TOLM_IPC__&&window.__TOLM_IPC__.fan({},{},{});", event_text,
                    payload_text, base::script_literal(pairs));
    // reached counts the documents whose script was evaluated successfully, not the listeners.
    if (window->eval_in(document, script)) ++reached;
  }
  return reached;
}

namespace {

Result<std::string> event_name(const CommandCall& call) {
  TOLM_TRY(event, call.args.text("event"));
  TOLM_CHECK(check_event_name(*event));
  return event;
}

}  // namespace

Answer listen_command(ListenerRegistry& registry, const CommandCall& call) {
  TOLM_TRY(event, event_name(call));
  TOLM_TRY(handler, call.args.channel_id("handler"));
  // Label and document come from the call itself, so a listener always belongs to the caller's own
  // document.
  TOLM_TRY(id, registry.add(call.label, call.document, std::move(*event), *handler));
  return base::Json(*id);
}

Answer unlisten_command(ListenerRegistry& registry, const CommandCall& call,
                        std::string_view id_name) {
  TOLM_TRY(event, call.args.text("event"));
  TOLM_TRY(id, call.args.u32(id_name));
  (void)registry.remove(call.label, *event, *id);
  return base::Json(nullptr);
}

namespace {

EventListeners& listeners(App& app) {
  return app.states.obtain<EventListeners>();
}

// The payload where it lies in the call: measured there, and copied only once
// it is known to fit, so that a payload far over the cap costs the event loop
// nothing to refuse.
Result<base::Json> payload_of(const CommandCall& call) {
  const base::Json* payload = call.args.optional_value("payload");
  if (payload == nullptr) return base::Json(nullptr);
  if (platform::json_size_at_least(*payload, kMaxEventPayloadBytes) > kMaxEventPayloadBytes) {
    return fail("Данные события больше {} байт", kMaxEventPayloadBytes);
  }
  return *payload;
}

// The emitting window's queue takes the event: delivered in turn, then
// answered.
Answer queue_emit(App& app, const CommandCall& call, std::optional<std::string> target) {
  TOLM_TRY(event, event_name(call));
  TOLM_TRY(payload, payload_of(call));
  // The registry is held by the delivery, which may outlive the look-up of
  // states (a delivery under way when the program ends).
  (void)listeners(app);
  auto registry = app.states.shared<EventListeners>();
  // The delivery runs later on the EmitQueues thread and settles the page's call through the
  // captured responder. A full queue fails the emit here, before anything is queued.
  TOLM_CHECK(app.states.obtain<EmitQueues>().add(
      call.label, [&app, registry, event = std::move(*event), payload = std::move(*payload),
                   target = std::move(target), responder = call.responder] {
        auto delivered = deliver_event(app, *registry, event, payload, target);
        if (delivered) {
          responder->resolve(base::Json(nullptr));
        } else {
          responder->reject(delivered.error());
        }
      }));
  return base::Json(nullptr);
}

Answer listen_body(App& app, const CommandCall& call) {
  return listen_command(listeners(app), call);
}

Answer unlisten_body(App& app, const CommandCall& call) {
  return unlisten_command(listeners(app), call, "eventId");
}

Answer emit_body(App& app, const CommandCall& call) {
  return queue_emit(app, call, std::nullopt);
}

Answer emit_to_body(App& app, const CommandCall& call) {
  TOLM_TRY(target, call.args.text("target"));
  return queue_emit(app, call, std::move(*target));
}

}  // namespace

std::vector<Command> event_module_commands() {
  return {
      // Queued in the window's own order; answered once delivered.
      {"plugin:event|emit", Runs::settles_later, &emit_body},
      {"plugin:event|emit_to", Runs::settles_later, &emit_to_body},
      {"plugin:event|listen", Runs::inline_, &listen_body},
      {"plugin:event|unlisten", Runs::inline_, &unlisten_body},
  };
}

}  // namespace tolm::shell
