#include "shell/page_api/page_events.hpp"

#include <algorithm>

#include "platform/invoke_bridge.hpp"
#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

std::uint64_t ListenerRegistry::add(std::string label, std::string event, std::uint64_t channel) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  listeners_.push_back({id, std::move(label), std::move(event), channel});
  return id;
}

bool ListenerRegistry::remove(const std::string& label, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto gone = std::erase_if(listeners_, [&](const PageListener& listener) {
    return listener.id == id && listener.label == label && listener.event == event;
  });
  return gone > 0;
}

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

Status check_event_name(std::string_view name) {
  const bool valid = !name.empty() && name.size() <= 256 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
  if (!valid) return fail("Недопустимое имя события: {}", name);
  return {};
}

Status push_to_page(App& app, const std::string& label, std::uint64_t channel,
                    const base::Json& message) {
  auto window = app.desktop.window(label);
  if (!window) return fail("окно {} закрыто", label);
  return window->eval(platform::channel_script(channel, message));
}

std::size_t deliver_event(App& app, ListenerRegistry& registry, std::string_view event,
                          const base::Json& payload, const std::optional<std::string>& target) {
  std::size_t reached = 0;
  for (const auto& listener : registry.of_event(event)) {
    if (target && listener.label != *target) continue;
    const base::Json message = {{"event", event}, {"id", listener.id}, {"payload", payload}};
    if (push_to_page(app, listener.label, listener.channel, message)) {
      ++reached;
    } else if (!app.desktop.window(listener.label)) {
      registry.drop_window(listener.label);
    }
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
  return base::Json(registry.add(call.label, std::move(*event), *handler));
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

base::Json payload_of(const CommandCall& call) {
  auto payload = call.args.optional_json("payload");
  return payload && *payload ? **payload : base::Json(nullptr);
}

Answer listen_body(App& app, const CommandCall& call) {
  return listen_command(listeners(app), call);
}

Answer unlisten_body(App& app, const CommandCall& call) {
  return unlisten_command(listeners(app), call, "eventId");
}

Answer emit_body(App& app, const CommandCall& call) {
  TOLM_TRY(event, event_name(call));
  deliver_event(app, listeners(app), *event, payload_of(call), std::nullopt);
  return base::Json(nullptr);
}

Answer emit_to_body(App& app, const CommandCall& call) {
  TOLM_TRY(target, call.args.text("target"));
  TOLM_TRY(event, event_name(call));
  deliver_event(app, listeners(app), *event, payload_of(call), *target);
  return base::Json(nullptr);
}

}  // namespace

std::vector<Command> event_module_commands() {
  return {
      {"plugin:event|emit", Runs::inline_, &emit_body},
      {"plugin:event|emit_to", Runs::inline_, &emit_to_body},
      {"plugin:event|listen", Runs::inline_, &listen_body},
      {"plugin:event|unlisten", Runs::inline_, &unlisten_body},
  };
}

}  // namespace tolm::shell
