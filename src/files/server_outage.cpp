/*
 * Retries requests to a content server that answers nothing, with one outage clock shared by the
 * requests of a check. retry_through_outage runs an attempt and passes each unreachable failure to
 * ServerOutage::wait. That call tells the page the pause, sleeps it, and gives up once the outage
 * has lasted outage_limit. Any success calls reached, so a later failure starts a new outage. Each
 * caller counts its own rounds.
 */
#include "files/server_outage.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/url.hpp"
#include "files/http_client.hpp"

namespace tolm::files {

ServerOutage::ServerOutage(DownloadOptions options, std::shared_ptr<RunControl> control,
                           std::shared_ptr<ProgressChannel> channel)
    : options_(std::move(options)), control_(std::move(control)), channel_(std::move(channel)) {}

Result<bool> ServerOutage::wait(std::string_view what, std::string_view error,
                                std::uint32_t& round) {
  if (control_->cancelled.load()) return cancelled();
  base::Clock& clock = base::clock_or_real(options_.clock);
  const auto now = clock.now();
  base::Clock::steady_time since;
  {
    std::lock_guard lock(mutex_);
    // The first unreachable failure of any request starts the outage; later failures measure from
    // that same time until reached() clears it.
    if (!since_) since_ = now;
    since = *since_;
  }
  if (now - since >= options_.outage_limit) {
    base::log_warn("check_files: нет связи с сервером, {} не получен: {}", what, error);
    return false;
  }
  // round is read before it grows, so the first wait in a row gets the first pause.
  const auto pause = outage_pause(options_, round++);
  const std::string text = outage_retry_text(pause);
  base::log_warn("check_files: нет связи с сервером ({}): {}; {}", what, error, text);
  send_progress(channel_, text, std::nullopt, std::nullopt);
  const auto& control = control_;
  // A cancel cuts the sleep short; the test after it returns a cancel instead of another try.
  clock.sleep_for(pause, [&control] { return control->cancelled.load(); });
  if (control_->cancelled.load()) return cancelled();
  return true;
}

void ServerOutage::reached() {
  std::lock_guard lock(mutex_);
  since_.reset();
}

std::chrono::milliseconds outage_pause(const DownloadOptions& options, std::uint32_t round) {
  auto pause = options.outage_first_pause;
  // Doubling stops at the longest pause, so a high round cannot overflow: with a first pause of 1
  // s, a longest of 8 s and round 5, the result is 8 s.
  for (std::uint32_t i = 0; i < round && pause < options.outage_longest_pause; ++i) pause *= 2;
  return std::min(pause, options.outage_longest_pause);
}

std::int64_t outage_seconds(base::Clock::duration pause) {
  // Rounded up: 1500 ms shows as 2 s, and a zero pause as 1 s.
  return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(pause).count());
}

std::string outage_retry_text(base::Clock::duration pause) {
  return fmt::format("Нет связи с сервером, повтор через {} с", outage_seconds(pause));
}

std::string server_of(std::string_view client_url) {
  auto origin = base::url_origin(client_url);
  return origin ? std::move(*origin) : std::string(client_url);
}

Status retry_through_outage(ServerOutage* outage, std::string_view what,
                            const std::string& unreachable_text,
                            const std::function<HttpResult<void>()>& attempt) {
  std::uint32_t round = 0;
  for (;;) {
    auto done = attempt();
    if (done) {
      if (outage != nullptr) outage->reached();
      return {};
    }
    HttpFailure& failure = done.error();
    // Only an unreachable server is waited out; without an outage, that failure is returned at
    // once too.
    if (outage == nullptr || failure.kind != HttpFailureKind::unreachable) {
      return std::unexpected(std::move(failure.error));
    }
    TOLM_TRY(again, outage->wait(what, failure.error, round));
    if (!*again) return fail(unreachable_text);
  }
}

Result<std::string> fetch_text_through_outage(const std::string& url, std::size_t limit,
                                              ServerOutage* outage, std::string_view what,
                                              const std::string& unreachable_text) {
  std::string text;
  TOLM_CHECK(retry_through_outage(outage, what, unreachable_text, [&]() -> HttpResult<void> {
    auto body = fetch_text_or_failure(url, limit);
    if (!body) return std::unexpected(std::move(body).error());
    text = std::move(*body);
    return {};
  }));
  return text;
}

}  // namespace tolm::files
