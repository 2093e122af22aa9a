// The login ticket: a ticket that reads, made again from its fields in either
// form (object or array), reads as the same start arguments.
#include "base/base64.hpp"
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "launcher/login_ticket.hpp"

using namespace tolm;

namespace {

// Compares all five fields that both ticket forms carry.
bool same(const launcher::StartArg& a, const launcher::StartArg& b) {
  return a.args == b.args && a.config_url == b.config_url && a.server_ip == b.server_ip &&
         a.server_id == b.server_id && a.server_port == b.server_port;
}

void check_reads_back(const launcher::StartArg& start, const base::Json& document) {
  // A ticket is the base64 of the JSON text, and parse_login_ticket reads it back from that.
  const std::string ticket = base::base64_encode(base::dump_json(document));
  auto again = launcher::parse_login_ticket(ticket);
  fuzz::require(again.has_value(), "a ticket made from the fields reads",
                base::dump_json(document) + "\n" + (again ? "" : again.error()));
  fuzz::require(same(start, *again), "a ticket made from the fields reads the same",
                base::dump_json(document));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only a ticket that reads is rebuilt, so every later failure belongs to the writer or the
  // reader and not to the input.
  auto start = launcher::parse_login_ticket(fuzz::as_text(data, size));
  if (!start) return 0;
  // In the object form each field is found by its key.
  base::Json object = base::Json::object();
  object["args"] = start->args;
  object["config_url"] = start->config_url;
  object["server_ip"] = start->server_ip;
  object["server_id"] = start->server_id;
  object["server_port"] = start->server_port;
  check_reads_back(*start, object);
  // In the array form the same five values are matched by position: args, config_url, server_ip,
  // server_id, server_port.
  base::Json array = base::Json::array(
      {start->args, start->config_url, start->server_ip, start->server_id, start->server_port});
  check_reads_back(*start, array);
  return 0;
}
