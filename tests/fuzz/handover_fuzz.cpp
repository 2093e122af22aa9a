// The single-instance hand-over: the line the listener reads (the input up to
// its first line feed) is taken exactly when it is a strict JSON object with
// an array of strings "args"; a hand-over that reads, and any hand-over of
// valid UTF-8 (the input split at NULs, the last piece the folder), written
// as a later process writes it, is one line that reads as the same.
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "platform/single_instance.hpp"

using namespace tolm;

namespace {

bool grammar_allows(std::string_view line) {
  const auto json = base::parse_json_strict(line);
  if (!json || !json->is_object()) return false;
  const auto args = json->find("args");
  if (args == json->end() || !args->is_array()) return false;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return false;
  }
  return true;
}

// The message of a later process, as SingleInstance::acquire writes it.
std::string message_of(const platform::Handover& handover) {
  base::Json message = base::Json::object();
  message["args"] = handover.args;
  message["cwd"] = handover.cwd;
  return base::dump_json(message) + "\n";
}

void check_sent(const platform::Handover& handover) {
  const std::string message = message_of(handover);
  fuzz::require(message.find('\n') == message.size() - 1, "a message is one line",
                fuzz::quoted(message));
  const auto again =
      platform::parse_handover(std::string_view(message).substr(0, message.size() - 1));
  fuzz::require(again.has_value(), "a message reads", fuzz::quoted(message));
  fuzz::require(again->args == handover.args && again->cwd == handover.cwd,
                "a message reads as the same hand-over", fuzz::quoted(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::string_view line = input.substr(0, input.find('\n'));
  const auto handover = platform::parse_handover(line);
  fuzz::require_grammar(handover.has_value(), grammar_allows(line), "the listener", line);
  if (handover) check_sent(*handover);

  platform::Handover sent;
  std::string_view rest = input;
  for (;;) {
    const auto [piece, after] = fuzz::split_once(rest, '\0');
    if (piece.size() == rest.size()) {
      sent.cwd = std::string(piece);
      break;
    }
    sent.args.emplace_back(piece);
    rest = after;
  }
  bool valid = base::is_valid_utf8(sent.cwd);
  for (const auto& arg : sent.args) valid = valid && base::is_valid_utf8(arg);
  if (valid) check_sent(sent);
  return 0;
}
