#pragma once
// The site build watcher: reads the site's "/version" 5 s after start and then
// every 60 s. The first build id becomes the baseline; a different id later is
// kept as pending, for show_shell to reload `main` when the user next brings
// the shell back. The watcher itself never reloads anything.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "files/http_client.hpp"
#include "shell/site_version_state.hpp"

namespace tolm::shell {

struct App;

inline constexpr std::chrono::seconds kSiteVersionFirstDelay{5};
inline constexpr std::chrono::seconds kSiteVersionInterval{60};

// The JSON body of the "/version" answer.
struct SiteVersionPayload {
  std::optional<std::string> build_id;  // `buildId`; absent and null read as none
};

// An object with an optional string `buildId`, or an array holding just that
// string (or null). Decode errors name "struct SiteVersionPayload".
Result<SiteVersionPayload> read_site_version_payload(std::string_view body);

// "{origin}/version", every trailing "/" of the base URL removed.
std::string site_version_url(std::string_view base_url);

// A fresh client per pass. Unlike the plain client defaults it has time
// limits, so a site that stops answering cannot hold the watcher.
files::HttpClientSettings site_version_client_settings();

// One pass: request, decode, and the baseline / pending decision. A failure
// is logged as WARN "site version: {}" and changes nothing.
void run_site_version_pass(SiteVersionState& state, const files::HttpClientSettings& client =
                                                        site_version_client_settings());

// 5 s, then a pass every 60 s. Returns only when `stop` turns true (tests).
void run_site_version_watch(
    SiteVersionState& state, base::Clock& clock, const std::function<bool()>& stop = {},
    const files::HttpClientSettings& client = site_version_client_settings());

// Spawns the watcher over the application's SiteVersionState on its runtime.
void spawn_site_version_watch(App& app);

}  // namespace tolm::shell
