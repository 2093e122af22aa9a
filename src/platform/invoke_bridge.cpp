#include "platform/invoke_bridge.hpp"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/json_caps.hpp"
#include "base/text_escape.hpp"

namespace tolm::platform {

namespace {

// Call and channel ids are whole numbers a page can hold exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

std::optional<std::uint64_t> safe_id(const base::Json& value) {
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id <= kMaxSafeInteger) return id;
  } else if (value.is_number_integer()) {
    const auto id = value.get<std::int64_t>();
    if (id >= 0 && static_cast<std::uint64_t>(id) <= kMaxSafeInteger) {
      return static_cast<std::uint64_t>(id);
    }
  }
  return std::nullopt;
}

class ScriptResponder final : public InvokeResponder {
 public:
  ScriptResponder(std::uint64_t call_id, std::function<void(std::string)> eval)
      : call_id_(call_id), eval_(std::move(eval)) {}

  void resolve(const base::Json& value) override { settle(true, value); }
  void reject(const std::string& error) override { settle(false, base::Json(error)); }

  Status send(std::uint64_t channel_id, const base::Json& message) override {
    // The lock keeps a message and the settlement from overtaking each other.
    std::lock_guard lock(mutex_);
    if (settled_) return fail("вызов уже завершён");
    eval_(channel_script(channel_id, message));
    return {};
  }

 private:
  void settle(bool ok, const base::Json& value) {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    eval_(settle_script(call_id_, ok, value));
  }

  std::uint64_t call_id_;
  std::function<void(std::string)> eval_;
  std::mutex mutex_;
  bool settled_ = false;
};

// Reads only the top-level "id" of a message, however deep the rest nests:
// nlohmann's SAX reader keeps its own stack, and nothing is built.
class IdReader final : public nlohmann::json_sax<base::Json> {
 public:
  std::optional<std::uint64_t> id;

  bool null() override { return value(base::Json()); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(v); }
  bool binary(binary_t&) override { return value(base::Json()); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& v) override {
    id_next_ = depth_ == 1 && v == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value(const base::Json& v) {
    if (id_next_ && depth_ == 1) {
      // The relay writes the id first: the rest need not be read.
      id = safe_id(v);
      return false;
    }
    return depth_ > 0;
  }
  bool open(bool object) {
    // Only an object at the top, and the id is no container.
    if (depth_ == 0 && !object) return false;
    id_next_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    // The top-level object is read: stop here.
    return --depth_ > 0;
  }

  std::size_t depth_ = 0;
  bool id_next_ = false;
};

}  // namespace

std::optional<std::uint64_t> unreadable_message_id(std::string_view text) {
  IdReader reader;
  try {
    (void)base::Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.id;
}

Status Channel::send(const base::Json& message) const {
  if (!responder_) return fail("канал не связан с вызовом");
  return responder_->send(id_, message);
}

std::optional<std::uint64_t> channel_id_of(const base::Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.find(kChannelKey);
  if (it == value.end()) return std::nullopt;
  return safe_id(*it);
}

Result<InvokeMessage> parse_invoke_message(std::string_view text) {
  auto json = base::parse_json_strict(
      text, base::JsonLimits{.max_bytes = kMaxMessageBytes, .max_values = kMaxMessageValues});
  if (!json) return fail("bridge message: {}", json.error());
  if (!json->is_object()) return fail("bridge message: not an object");
  if (const auto over = json->find("oversize"); over != json->end() && *over == true) {
    return fail("bridge message: больше {} байт", kMaxMessageBytes);
  }
  InvokeMessage message;
  const auto id = json->find("id");
  if (id == json->end() || !safe_id(*id)) return fail("bridge message: bad id");
  message.call_id = *safe_id(*id);
  const auto cmd = json->find("cmd");
  if (cmd == json->end() || !cmd->is_string()) return fail("bridge message: bad cmd");
  message.command = cmd->get<std::string>();
  const auto url = json->find("url");
  if (url == json->end() || !url->is_string()) return fail("bridge message: bad url");
  message.page_url = url->get<std::string>();
  const auto top = json->find("top");
  message.top_level = top != json->end() && top->is_boolean() && top->get<bool>();
  if (const auto args = json->find("args"); args != json->end() && !args->is_null()) {
    message.args = *args;
  }
  if (message.args.is_object()) {
    for (const auto& [key, value] : message.args.items()) {
      if (const auto channel = channel_id_of(value)) message.channel_ids.push_back(*channel);
    }
  }
  return message;
}

std::string settle_script(std::uint64_t call_id, bool ok, const base::Json& value) {
  return fmt::format("window.__TOLM_IPC__&&window.__TOLM_IPC__.settle({},{},{});", call_id,
                     ok ? "true" : "false", base::script_literal(value));
}

std::string channel_script(std::uint64_t channel_id, const base::Json& value) {
  return fmt::format("window.__TOLM_IPC__&&window.__TOLM_IPC__.channel({},{});", channel_id,
                     base::script_literal(value));
}

std::shared_ptr<InvokeResponder> make_script_responder(std::uint64_t call_id,
                                                       std::function<void(std::string)> eval) {
  return std::make_shared<ScriptResponder>(call_id, std::move(eval));
}

}  // namespace tolm::platform
