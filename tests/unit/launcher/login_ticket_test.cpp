/*
 * Checks that parse_login_ticket base64-decodes a ticket, requires the bytes to be UTF-8 and reads
 * them as JSON into a StartArg. The JSON may be an object with named keys or a positional array.
 * Each accepted case is encoded with base::base64_encode and compared field by field. Each
 * rejected case must fail with an error whose text begins with the prefix for the failing stage.
 */
#include "launcher/login_ticket.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace tolm::launcher {
namespace {

// One accepted ticket: the JSON before encoding and the StartArg fields it must yield.
struct Accepted {
  std::string json;
  StartArg expected;
};

TEST(ParseLoginTicket, AcceptsObjectAndArrayForms) {
  const std::vector<Accepted> cases = {
      {"{}", {}},
      {"[]", {}},
      {R"({"args":"-a \"b c\"","config_url":"https://cfg.example","server_ip":"10.0.0.1",)"
       R"("server_id":-9223372036854775808,"server_port":65535})",
       {"-a \"b c\"", "https://cfg.example", "10.0.0.1", INT64_MIN, 65535}},
      {R"({"server_port":0,"unknown":[1,{"a":null}],"server_id":9223372036854775807})",
       {"", "", "", INT64_MAX, 0}},
      {R"(["-x","https://c","h",7,2106])", {"-x", "https://c", "h", 7, 2106}},
      {R"(["-x","https://c","h"])", {"-x", "https://c", "h", 0, 0}},
      {R"({"args":"Игрок №1 → сервер"})", {"Игрок №1 → сервер", "", "", 0, 0}},
      {" \n{\"server_ip\":\"h\"}\t", {"", "", "h", 0, 0}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_login_ticket(base::base64_encode(c.json));
    // ASSERT stops this case at once, so parsed-> is never read from a failed result.
    ASSERT_TRUE(parsed.has_value()) << c.json << ": " << parsed.error();
    EXPECT_EQ(parsed->args, c.expected.args) << c.json;
    EXPECT_EQ(parsed->config_url, c.expected.config_url) << c.json;
    EXPECT_EQ(parsed->server_ip, c.expected.server_ip) << c.json;
    EXPECT_EQ(parsed->server_id, c.expected.server_id) << c.json;
    EXPECT_EQ(parsed->server_port, c.expected.server_port) << c.json;
  }
}

// One rejected ticket, already in its final text; some cases are malformed base64 and so are not
// built by encoding.
struct Rejected {
  std::string ticket;
  std::string error_prefix;
  std::string error_part = {};  // also expected inside the error, when not empty
};

constexpr const char* kBadBase64 = "Тикет входа: невалидный base64 (";
constexpr const char* kBadJson = "Тикет входа: невалидный JSON (";

// The JSON cases show that server_port must be an integer from 0 to 65535 and server_id an int64
// integer, with no float or exponent form. The array form allows at most five entries. Duplicate
// keys, a leading byte-order mark, non-container roots and trailing text are all rejected.
TEST(ParseLoginTicket, RejectsEachFaultWithItsText) {
  auto ticket = [](std::string json) { return base::base64_encode(json); };
  const std::vector<Rejected> cases = {
      // The ticket itself: "e30=" is "{}".
      {"e30", kBadBase64},
      {"e3 0=", kBadBase64},
      {"e30=\n", kBadBase64},
      {" e30=", kBadBase64},
      {"e31=", kBadBase64},  // leftover bits not zero
      {"e30=e30=", kBadBase64},
      {"e30-", kBadBase64},
      // The bytes.
      {ticket("\xFF{}"), "Тикет входа: не UTF-8"},
      {ticket(R"({"args":")"
              "\xC0\xAF"
              R"("})"),
       "Тикет входа: не UTF-8"},
      {ticket(R"({"args":")"
              "\xED\xA0\x80"
              R"("})"),
       "Тикет входа: не UTF-8"},
      // The JSON.
      {ticket(R"({"server_port":70000})"), kBadJson, "server_port"},
      {ticket(R"({"server_port":-1})"), kBadJson, "server_port"},
      {ticket(R"({"server_port":80.0})"), kBadJson, "server_port"},
      {ticket(R"({"server_id":"1"})"), kBadJson, "server_id"},
      {ticket(R"({"server_id":1.0})"), kBadJson, "server_id"},
      {ticket(R"({"server_id":1e3})"), kBadJson, "server_id"},
      {ticket(R"({"server_id":9223372036854775808})"), kBadJson, "server_id"},
      {ticket(R"({"server_id":-9223372036854775809})"), kBadJson, "server_id"},
      {ticket(R"({"args":null})"), kBadJson, "args"},
      {ticket(R"({"server_ip":5})"), kBadJson, "server_ip"},
      {ticket(R"(["a","b","c",1,2,"extra"])"), kBadJson},
      {ticket(R"([null])"), kBadJson, "args"},
      {ticket(R"({"args":"a","args":"b"})"), kBadJson, "args"},
      {ticket("\xEF\xBB\xBF{}"), kBadJson},
      {ticket(R"("text")"), kBadJson, "struct StartArg"},
      {ticket("5"), kBadJson, "struct StartArg"},
      {ticket("null"), kBadJson, "struct StartArg"},
      {ticket("{} x"), kBadJson, "line 1"},
      {ticket("{\n\"args\": }"), kBadJson, "line 2"},
      {ticket(""), kBadJson},
  };
  for (const auto& c : cases) {
    auto parsed = parse_login_ticket(c.ticket);
    ASSERT_FALSE(parsed.has_value()) << c.ticket;
    EXPECT_TRUE(parsed.error().starts_with(c.error_prefix)) << c.ticket << ": " << parsed.error();
    // With an empty error_part, find returns 0 rather than npos, so the check passes.
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
        << c.ticket << ": " << parsed.error();
    // Prefixes ending in "(" carry a detail that must close with ")"; any other prefix must be the
    // whole error text.
    if (c.error_prefix.ends_with("(")) {
      EXPECT_TRUE(parsed.error().ends_with(")")) << parsed.error();
    } else {
      EXPECT_EQ(parsed.error(), c.error_prefix);
    }
  }
}

}  // namespace
}  // namespace tolm::launcher
