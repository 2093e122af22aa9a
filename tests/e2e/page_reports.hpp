#pragma once
// What the test pages send back: each report is a GET of
// "/report?name=<name>&value=<JSON>" to the server that served the page.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "support/loopback_server.hpp"

namespace tolm::test {

// The test pages' side, put in for PAGE_HELPERS: report(name, value) sends
// a report; attempt(f) answers { ok: what f resolves to } or { err: its text }.
inline constexpr const char* kPageHelpers = R"JS(
const report = (name, value) => fetch('/report?name=' + encodeURIComponent(name) +
    '&value=' + encodeURIComponent(JSON.stringify(value)));
const attempt = async (f) => {
  try { return { ok: await f() }; } catch (e) { return { err: String(e && e.message || e) }; }
};
)JS";

// The value of the first report of that name, once it has come (null when it
// has no value, the raw text when the value is not JSON).
std::optional<base::Json> page_report(const LoopbackServer& server, const std::string& name);

// Waits for that report; fails the test, showing what `context` gives then
// (the launcher's log, say), when it does not come within `limit`.
base::Json wait_page_report(const LoopbackServer& server, const std::string& name,
                            const std::function<std::string()>& context = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

// The answer of every "/report" request: 204.
void accept_reports(LoopbackServer& server);

}  // namespace tolm::test
