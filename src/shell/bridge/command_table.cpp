/*
 * Reads program-command arguments into struct members and keeps the command table. Each read_into
 * overload forwards to the ArgReader method for its member type. The table sorts its entries by
 * name and indexes them for lookup.
 */
#include "shell/bridge/command_table.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tolm::shell {

// Each overload assigns out only after the reader succeeded, so a reader failure becomes the
// returned status and leaves out untouched; command() then stops at that key.
Status read_into(const ArgReader& r, std::string_view key, std::string& out) {
  TOLM_TRY(value, r.text(key));
  out = std::move(*value);
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, PathText& out) {
  TOLM_TRY(value, r.path(key));
  out.value = std::move(*value);
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::optional<std::string>& out) {
  TOLM_TRY(value, r.optional_text(key));
  out = std::move(*value);
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, bool& out) {
  TOLM_TRY(value, r.boolean(key));
  out = *value;
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::optional<bool>& out) {
  TOLM_TRY(value, r.optional_boolean(key));
  out = *value;
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::optional<std::int32_t>& out) {
  TOLM_TRY(value, r.optional_i32(key));
  out = *value;
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::uint32_t& out) {
  TOLM_TRY(value, r.u32(key));
  out = *value;
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, std::optional<base::Json>& out) {
  TOLM_TRY(value, r.optional_json(key));
  out = std::move(*value);
  return {};
}
Status read_into(const ArgReader& r, std::string_view key,
                 std::map<std::string, std::string>& out) {
  TOLM_TRY(value, r.text_map(key));
  out = std::move(*value);
  return {};
}
Status read_into(const ArgReader& r, std::string_view key, platform::Channel& out) {
  TOLM_TRY(value, r.channel(key));
  out = std::move(*value);
  return {};
}

// args is built from the key member, already set because it is declared earlier, and from
// responder_in before responder takes it; the member order keeps responder_in not yet moved when
// args gets it.
CommandCall::CommandCall(std::string_view key_in, const platform::InvokeMessage& message,
                         std::shared_ptr<platform::InvokeResponder> responder_in)
    : key(key_in),
      label(message.window_label),
      page_url(message.page_url),
      document(message.document),
      args(key, message.args, responder_in),
      responder(std::move(responder_in)) {}

// The map's keys view the names of commands_ entries and its values point into commands_, which is
// not changed after this, so both stay valid. A name met a second time is not added to the map
// again.
CommandTable::CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {
  std::ranges::sort(commands_, {}, &Command::name);
  for (const auto& command : commands_) by_name_.emplace(command.name, &command);
}

const Command* CommandTable::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string not_available_text(std::string_view command) {
  return fmt::format("Команда {} недоступна в этой сборке", command);
}

}  // namespace tolm::shell
