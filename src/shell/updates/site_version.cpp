#include "shell/updates/site_version.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "shell/app.hpp"

namespace tolm::shell {

namespace {

constexpr std::string_view kRecord = "struct SiteVersionPayload";

Result<std::optional<std::string>> read_build_id(const base::Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) {
    return fail("buildId: неверный тип {}, ожидалась строка в {}", value.type_name(), kRecord);
  }
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::string> fetch_build_id(const std::string& url,
                                   const files::HttpClientSettings& settings) {
  auto client = files::HttpClient::create(settings);
  if (!client) return fail("fetch: {}", client.error());
  auto response = (*client)->get(url, {{"Cache-Control", "no-store"}});
  if (!response) return fail("fetch: {}", response.error());
  if (response->status() >= 400) {
    return fail("status: {}", files::format_http_status(response->status()));
  }
  auto body = response->read_all();
  if (!body) return fail("json: {}", body.error());
  auto payload = read_site_version_payload(*body);
  if (!payload) return fail("json: {}", payload.error());
  if (!payload->build_id) return fail("пустой buildId");
  const std::string_view id = base::trim_unicode(*payload->build_id);
  if (id.empty()) return fail("пустой buildId");
  return std::string(id);
}

}  // namespace

Result<SiteVersionPayload> read_site_version_payload(std::string_view body) {
  TOLM_TRY(json, base::parse_json_strict(body));
  std::optional<std::string> build_id;
  if (json->is_object()) {
    if (const auto it = json->find("buildId"); it != json->end()) {
      TOLM_TRY(read, read_build_id(*it));
      build_id = std::move(*read);
    }
  } else if (json->is_array()) {
    if (json->size() != 1) {
      return fail("массив из {} элементов, ожидался {} из 1 элемента", json->size(), kRecord);
    }
    TOLM_TRY(read, read_build_id(json->front()));
    build_id = std::move(*read);
  } else {
    return fail("неверный тип {}, ожидался {}", json->type_name(), kRecord);
  }
  return SiteVersionPayload{std::move(build_id)};
}

std::string site_version_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/version", base_url);
}

files::HttpClientSettings site_version_client_settings() {
  files::HttpClientSettings settings;
  settings.user_agent.clear();
  settings.read_limit = std::chrono::seconds(20);
  settings.total_limit = std::chrono::seconds(30);
  return settings;
}

void run_site_version_pass(SiteVersionState& state, const files::HttpClientSettings& client) {
  auto id = fetch_build_id(site_version_url(state.base_url), client);
  if (!id) {
    base::log_warn("site version: {}", id.error());
    return;
  }
  std::lock_guard known_lock(state.known_mutex);
  std::lock_guard pending_lock(state.pending_mutex);
  auto& known = state.known_build_id;
  auto& pending = state.pending_build_id;
  if (!known) {
    base::log_info("site version: baseline {}", *id);
    known = *id;
    pending.reset();
  } else if (*known == *id) {
    pending.reset();
  } else {
    if (pending != *id) {
      base::log_info("site version: новый buildId {} (было {}), reload при развороте", *id, *known);
    }
    pending = std::move(*id);
  }
}

void run_site_version_watch(SiteVersionState& state, base::Clock& clock,
                            const std::function<bool()>& stop,
                            const files::HttpClientSettings& client) {
  const auto stopped = [&] { return stop && stop(); };
  if (!clock.sleep_for(kSiteVersionFirstDelay, stop) || stopped()) return;
  for (;;) {
    run_site_version_pass(state, client);
    if (!clock.sleep_for(kSiteVersionInterval, stop) || stopped()) return;
  }
}

void spawn_site_version_watch(App& app) {
  auto state = app.states.shared<SiteVersionState>();
  app.runtime.spawn([state, &clock = app.clock] { run_site_version_watch(*state, clock); });
}

}  // namespace tolm::shell
