#include "platform/invoke_bridge.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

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

class ScriptResponder final : public InvokeResponder,
                              public std::enable_shared_from_this<ScriptResponder> {
 public:
  ScriptResponder(std::uint64_t call_id, std::function<void(std::string)> eval, OffLoop off_loop)
      : call_id_(call_id), eval_(std::move(eval)), off_loop_(std::move(off_loop)) {}

  void resolve(base::Json value) override { settle(true, std::move(value)); }
  void reject(const std::string& error) override { settle(false, base::Json(error)); }

  Status send(std::uint64_t channel_id, const base::Json& message) override {
    // The lock keeps a message and the settlement from overtaking each other.
    std::lock_guard lock(mutex_);
    if (settled_) return fail("вызов уже завершён");
    eval_(channel_script(channel_id, message));
    return {};
  }

 private:
  void settle(bool ok, base::Json value) {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    if (!off_loop_ || json_size_at_least(value, kAnswerPieceBytes) <= kAnswerPieceBytes) {
      eval_(settle_script(call_id_, ok, value));
      return;
    }
    // Nothing reaches the page after the settlement: its scripts may come
    // later, from the job, and still keep their order.
    off_loop_([self = shared_from_this(), ok, value = std::move(value)]() mutable {
      auto scripts = settle_scripts(self->call_id_, ok, value);
      // The value's memory goes back before its scripts are evaluated.
      value = base::Json();
      for (auto& script : scripts) self->eval_(std::move(script));
    });
  }

  std::uint64_t call_id_;
  std::function<void(std::string)> eval_;
  OffLoop off_loop_;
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
  // The relay writes the id first: it is within the head's bound.
  text = text.substr(0, kMaxHeadBytes);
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

namespace {

// Characters of a UTF-8 text (its bytes but continuation bytes).
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The most pieces a call within the byte cap can come in.
constexpr std::uint64_t kMaxPieces = kMaxMessageBytes / kPieceChars + 1;

// The head of a message, and the number of pieces its arguments come in (0:
// they follow it in the same message). Nothing past the head's bound is read.
Result<InvokeMessage> read_head(std::string_view text, std::uint64_t& pieces) {
  if (text.size() > kMaxMessageBytes)
    return fail("bridge message: больше {} байт", kMaxMessageBytes);
  const std::size_t end = text.substr(0, kMaxHeadBytes + 1).find('\n');
  if (end == std::string_view::npos && text.size() > kMaxHeadBytes) {
    return fail("bridge message: bad head");
  }
  const std::string_view head = text.substr(0, end);
  auto json = base::parse_json_strict(
      head, base::JsonLimits{.max_bytes = kMaxHeadBytes, .max_values = kMaxMessageValues});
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
  // A name the relay cut leaves room for the "…" that marks it.
  const bool cut = json->contains("cut") && (*json)["cut"] == true;
  const std::size_t longest = cut ? kMaxCommandChars - 1 : kMaxCommandChars;
  if (message.command.empty() || code_points(message.command) > longest) {
    return fail("bridge message: bad cmd");
  }
  // No command has such a name; it is answered as unknown, by its start.
  if (cut) message.command += "…";
  const auto origin = json->find("origin");
  if (origin == json->end() || !origin->is_string()) return fail("bridge message: bad origin");
  message.origin = origin->get<std::string>();
  const auto top = json->find("top");
  message.top_level = top != json->end() && top->is_boolean() && top->get<bool>();
  pieces = 0;
  if (const auto count = json->find("pieces"); count != json->end()) {
    const auto n = safe_id(*count);
    if (!n || *n == 0 || end != std::string_view::npos) return fail("bridge message: bad pieces");
    if (*n > kMaxPieces) return fail("bridge message: больше {} байт", kMaxMessageBytes);
    pieces = *n;
  }
  if (end != std::string_view::npos) message.args_text = text.substr(end + 1);
  return message;
}

// The id and number of a piece, read from its head; none for any other
// message.
std::optional<std::pair<std::uint64_t, std::uint64_t>> piece_head(std::string_view head) {
  // A piece's head is a few dozen bytes; a call's head names its command.
  constexpr std::size_t kLongest = 64;
  if (head.size() > kLongest || head.find("\"piece\"") == std::string_view::npos) {
    return std::nullopt;
  }
  auto json = base::parse_json_strict(head);
  if (!json || !json->is_object() || json->size() != 2) return std::nullopt;
  const auto id = json->find("id");
  const auto index = json->find("piece");
  if (id == json->end() || index == json->end()) return std::nullopt;
  const auto call = safe_id(*id);
  const auto number = safe_id(*index);
  if (!call || !number) return std::nullopt;
  return std::pair{*call, *number};
}

}  // namespace

Result<InvokeMessage> parse_invoke_head(std::string_view text) {
  std::uint64_t pieces = 0;
  TOLM_TRY(message, read_head(text, pieces));
  if (pieces != 0) return fail("bridge message: bad pieces");
  return message;
}

CallPieces::Taken CallPieces::take(std::string_view text) {
  Taken taken;
  if (const std::size_t end = text.substr(0, kMaxHeadBytes + 1).find('\n');
      end != std::string_view::npos) {
    if (const auto piece_of = piece_head(text.substr(0, end))) {
      return piece(piece_of->first, piece_of->second, text.substr(end + 1));
    }
  }
  std::uint64_t pieces = 0;
  auto message = read_head(text, pieces);
  if (!message) {
    // Only the relay posts here; a call it could not pass on whole (arguments
    // nested too deep, over the cap) is still answered, with the refusal.
    const auto id = unreadable_message_id(text);
    if (!id) return taken;
    InvokeMessage refused;
    refused.call_id = *id;
    refused.refusal = unread_call_text(message.error());
    taken.call = std::move(refused);
    // A relay waiting to send this call's pieces gives it up.
    taken.reply = std::pair{*id, false};
    return taken;
  }
  if (pieces == 0) {
    taken.call = std::move(*message);
    return taken;
  }
  const std::uint64_t id = message->call_id;
  if (joining_) {
    // The relay sends one call in pieces at a time.
    message->refusal = unread_call_text("bridge message: bad pieces");
    taken.call = std::move(*message);
    taken.reply = std::pair{id, false};
    return taken;
  }
  joining_ = std::move(*message);
  // Room for the whole at once (pages are only touched as pieces come): the
  // text is never moved while it grows.
  joining_->args_text.reserve(std::min<std::uint64_t>(pieces * kPieceChars, kMaxMessageBytes));
  pieces_ = pieces;
  next_ = 0;
  taken.reply = std::pair{id, true};
  return taken;
}

CallPieces::Taken CallPieces::piece(std::uint64_t id, std::uint64_t index, std::string_view text) {
  Taken taken;
  if (!joining_ || joining_->call_id != id) {
    // Nothing of this call is being joined: the relay is told to give it up.
    taken.reply = std::pair{id, false};
    return taken;
  }
  std::string& args = joining_->args_text;
  const bool in_order = index == next_;
  const bool within = args.size() + text.size() <= kMaxMessageBytes;
  if (!in_order || !within) {
    joining_->refusal =
        unread_call_text(in_order ? fmt::format("bridge message: больше {} байт", kMaxMessageBytes)
                                  : std::string("bridge message: bad pieces"));
    joining_->args_text.clear();
    taken.call = std::exchange(joining_, std::nullopt);
    taken.reply = std::pair{id, false};
    return taken;
  }
  args.append(text);
  if (++next_ < pieces_) {
    taken.reply = std::pair{id, true};
    return taken;
  }
  taken.call = std::exchange(joining_, std::nullopt);
  return taken;
}

std::string relay_reply_script(std::uint64_t call_id, bool more) {
  return fmt::format("window.__TOLM_RELAY__&&window.__TOLM_RELAY__.next({},{});", call_id,
                     more ? "true" : "false");
}

Status read_invoke_args(InvokeMessage& message) {
  if (message.args_text.empty()) return {};
  // Given back once read: a large call's text is not kept beside its value.
  const std::string text = std::exchange(message.args_text, {});
  // As deep as they could nest inside the call's object when both came as one.
  constexpr std::size_t kMaxArgsDepth = 127;
  auto args = base::parse_json_strict(text, base::JsonLimits{.max_bytes = kMaxMessageBytes,
                                                             .max_values = kMaxMessageValues,
                                                             .max_depth = kMaxArgsDepth});
  if (!args) return fail("bridge message: {}", args.error());
  message.args = args->is_null() ? base::Json::object() : std::move(*args);
  message.channel_ids.clear();
  if (message.args.is_object()) {
    for (const auto& [key, value] : message.args.items()) {
      if (const auto channel = channel_id_of(value)) message.channel_ids.push_back(*channel);
    }
  }
  return {};
}

Result<InvokeMessage> parse_invoke_message(std::string_view text) {
  TOLM_TRY(message, parse_invoke_head(text));
  TOLM_CHECK(read_invoke_args(*message));
  return message;
}

std::string unread_call_text(std::string_view error) {
  // The reader's own texts ("bridge message: bad cmd") say nothing to a page;
  // a refusal of the JSON reader (too deep, over a cap) does.
  constexpr std::string_view kPrefix = "bridge message: ";
  std::string_view reason = error;
  reason.remove_prefix(reason.starts_with(kPrefix) ? kPrefix.size() : 0);
  const bool own = reason.starts_with("bad ") || reason.starts_with("not an object");
  return own ? std::string("Вызов не прочитан") : fmt::format("Вызов не прочитан: {}", reason);
}

std::string settle_script(std::uint64_t call_id, bool ok, const base::Json& value) {
  return fmt::format("window.__TOLM_IPC__&&window.__TOLM_IPC__.settle({},{},{});", call_id,
                     ok ? "true" : "false", base::script_literal(value));
}

std::vector<std::string> settle_scripts(std::uint64_t call_id, bool ok, const base::Json& value) {
  std::vector<std::string> scripts;
  const std::string text = base::dump_json(value);
  if (text.size() <= kAnswerPieceBytes) {
    scripts.push_back(settle_script(call_id, ok, value));
    return scripts;
  }
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(at + kAnswerPieceBytes, text.size());
    // Not inside a character: the text is UTF-8, a piece starts at a lead byte.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    scripts.push_back(fmt::format("window.__TOLM_IPC__&&window.__TOLM_IPC__.part({},{});", call_id,
                                  base::script_literal(base::Json(text.substr(at, end - at)))));
    at = end;
  }
  scripts.push_back(fmt::format("window.__TOLM_IPC__&&window.__TOLM_IPC__.settleParts({},{});",
                                call_id, ok ? "true" : "false"));
  return scripts;
}

std::string channel_script(std::uint64_t channel_id, const base::Json& value) {
  return fmt::format("window.__TOLM_IPC__&&window.__TOLM_IPC__.channel({},{});", channel_id,
                     base::script_literal(value));
}

std::size_t json_size_at_least(const base::Json& value, std::size_t limit) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  if (!value.is_structured()) return 1;
  // Brackets and commas, then the members.
  std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
  const auto add = [&](const base::Json& member) {
    size += json_size_at_least(member, limit > size ? limit - size : 0);
  };
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end() && size <= limit; ++it) {
      size += it.key().size() + 3;
      add(it.value());
    }
  } else {
    for (auto it = value.begin(); it != value.end() && size <= limit; ++it) add(*it);
  }
  return size;
}

std::shared_ptr<InvokeResponder> make_script_responder(std::uint64_t call_id,
                                                       std::function<void(std::string)> eval,
                                                       OffLoop off_loop) {
  return std::make_shared<ScriptResponder>(call_id, std::move(eval), std::move(off_loop));
}

}  // namespace tolm::platform
