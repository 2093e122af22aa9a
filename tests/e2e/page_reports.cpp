/*
 * Scans the requests a loopback server has recorded for GETs of "/report" and turns their value
 * parameter into JSON. wait_page_report polls that scan until the named report shows up or the
 * limit passes. The page's fetches are only answered, with 204, once accept_reports has registered
 * its handler on the server.
 */
#include "page_reports.hpp"

#include <gtest/gtest.h>

#include "launcher_process.hpp"

namespace tolm::test {

std::optional<base::Json> page_report(const LoopbackServer& server, const std::string& name) {
  for (const auto& request : server.requests()) {
    if (request.path != "/report") continue;
    const auto it = request.query.find("name");
    if (it == request.query.end() || it->second != name) continue;
    const auto value = request.query.find("value");
    if (value == request.query.end()) return base::Json(nullptr);
    auto parsed = base::parse_json_strict(value->second);
    return parsed ? *parsed : base::Json(value->second);
  }
  return std::nullopt;
}

base::Json wait_page_report(const LoopbackServer& server, const std::string& name,
                            const std::function<std::string()>& context,
                            std::chrono::milliseconds limit) {
  std::optional<base::Json> value;
  // The lambda stores the scan's result on every poll, so after a timeout value is still empty and
  // the caller gets a default-constructed Json.
  EXPECT_TRUE(eventually([&] { return (value = page_report(server, name)).has_value(); }, limit))
      << "no report " << name << "\n"
      << (context ? context() : std::string());
  return value.value_or(base::Json());
}

void accept_reports(LoopbackServer& server) {
  server.on_get("/report", [](const Request&) { return Response{204, "", {}}; });
}

}  // namespace tolm::test
