/*
 * Decodes the login ticket in stages: strict Base64, a UTF-8 check, strict JSON, then the StartArg
 * fields. It stops at the first stage that fails, with a message naming that stage. Fields are
 * read by their position in kFields whether they come as object keys or as array elements, so
 * read_field serves both forms through one switch.
 */
#include "launcher/login_ticket.hpp"

#include <array>
#include <limits>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace tolm::launcher {

namespace {

// This order is both the array order of the ticket and the case numbers in read_field; reordering
// it changes both.
constexpr std::array<const char*, 5> kFields = {"args", "config_url", "server_ip", "server_id",
                                                "server_port"};

// Reads field `index` of StartArg from its JSON value.
Status read_field(StartArg& out, std::size_t index, const base::Json& value) {
  const char* name = kFields[index];
  // Indexes 0 to 2 are strings, 3 a signed integer, and any later index the port.
  switch (index) {
    case 0:
    case 1:
    case 2: {
      TOLM_TRY(text, base::json_string(value, name));
      (index == 0 ? out.args : index == 1 ? out.config_url : out.server_ip) = std::move(*text);
      return {};
    }
    case 3: {
      TOLM_TRY(id, base::json_int(value, name));
      out.server_id = *id;
      return {};
    }
    default: {
      TOLM_TRY(port, base::json_uint(value, name));
      // The port must fit 16 bits: 65535 is read, 65536 fails.
      if (*port > std::numeric_limits<std::uint16_t>::max()) {
        return fail("{}: число вне допустимого диапазона", name);
      }
      out.server_port = static_cast<std::uint16_t>(*port);
      return {};
    }
  }
}

Result<StartArg> read_start_arg(const base::Json& value) {
  StartArg out;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end()) continue;
      TOLM_CHECK(read_field(out, i, *it));
    }
    return out;
  }
  if (value.is_array()) {
    // A shorter array leaves the rest at their defaults, e.g. ["a", "b"] sets only args and
    // config_url.
    if (value.size() > kFields.size()) {
      return fail("массив из {} элементов, ожидалось не больше {}", value.size(), kFields.size());
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      TOLM_CHECK(read_field(out, i, value[i]));
    }
    return out;
  }
  return fail("недопустимый тип {}, ожидался struct StartArg", value.type_name());
}

}  // namespace

Result<StartArg> parse_login_ticket(std::string_view ticket) {
  auto bytes = base::base64_decode_strict(ticket);
  if (!bytes) return fail("Тикет входа: невалидный base64 ({})", bytes.error());
  if (!base::is_valid_utf8(*bytes)) return fail("Тикет входа: не UTF-8");
  auto json = base::parse_json_strict(*bytes);
  if (!json) return fail("Тикет входа: невалидный JSON ({})", json.error());
  auto start = read_start_arg(*json);
  // A field error is reported under the same prefix as a JSON error.
  if (!start) return fail("Тикет входа: невалидный JSON ({})", start.error());
  return start;
}

}  // namespace tolm::launcher
