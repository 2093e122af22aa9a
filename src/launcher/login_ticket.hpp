#pragma once
// The login ticket with which the site starts the game: standard Base64 of
// UTF-8 JSON, either an object with the fields below or an array of them in
// order.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::launcher {

struct StartArg {
  std::string args;        // the game client's command-line arguments, unchanged
  std::string config_url;  // base URL of the configuration server
  std::string server_ip;
  std::int64_t server_id = 0;
  std::uint16_t server_port = 0;
};

// Missing fields take their defaults; unknown keys are ignored; a repeated
// key, a value of the wrong type or range, or more than five array elements is
// an error. The text is decoded as it comes, without trimming.
Result<StartArg> parse_login_ticket(std::string_view ticket);

}  // namespace tolm::launcher
