// The bridge's invoke message: a message that reads, written again in the
// relay's form (its head, a line feed, its arguments), reads as the same
// call; the scripts that answer it hold no raw line or paragraph separator.
#include "fuzz_support.hpp"
#include "platform/invoke_bridge.hpp"

using namespace tolm;

namespace {

void check_script(const std::string& script) {
  fuzz::require(script.find("\xE2\x80\xA8") == std::string::npos &&
                    script.find("\xE2\x80\xA9") == std::string::npos,
                "an answer script holds no raw line or paragraph separator", fuzz::quoted(script));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = platform::parse_invoke_message(fuzz::as_text(data, size));
  if (!message) return 0;

  base::Json head = base::Json::object();
  head["id"] = message->call_id;
  head["cmd"] = message->command;
  head["origin"] = message->origin;
  head["top"] = message->top_level;
  const std::string text = base::dump_json(head) + "\n" + base::dump_json(message->args);
  const auto again = platform::parse_invoke_message(text);
  fuzz::require(again.has_value(), "a written message reads again",
                text + "\n" + (again ? "" : again.error()));
  fuzz::require(again->call_id == message->call_id && again->command == message->command &&
                    again->origin == message->origin && again->top_level == message->top_level &&
                    again->args == message->args && again->channel_ids == message->channel_ids,
                "a written message reads as the same call", text);
  for (const std::uint64_t channel : message->channel_ids) {
    fuzz::require(
        platform::channel_id_of(base::Json::object({{"__TOLM_CHANNEL__", channel}})) == channel,
        "a channel id reads back");
  }
  check_script(platform::settle_script(message->call_id, true, message->args));
  check_script(platform::channel_script(message->call_id, base::Json(message->command)));
  return 0;
}
