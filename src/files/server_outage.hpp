#pragma once
// A content server that answers nothing while a check reads its listing and
// its manifest: those requests are tried again the way a download is after a
// lost connection (pauses that double, the page told), until the server has
// been unreachable for the outage limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "files/download_engine.hpp"
#include "files/http_client.hpp"
#include "files/progress.hpp"
#include "files/run_control.hpp"

namespace tolm::files {

// One per check, shared by the requests that run at once, so that they wait
// out one outage together.
class ServerOutage {
 public:
  ServerOutage(DownloadOptions options, std::shared_ptr<RunControl> control,
               std::shared_ptr<ProgressChannel> channel);

  // After a request that reached nothing (`round` counts the caller's waits
  // in a row): tells the page "Нет связи с сервером, повтор через {} с",
  // waits the next pause and returns true; false once the server has been
  // unreachable for the limit. A cancel ends the wait with a cancel.
  Result<bool> wait(std::string_view what, std::string_view error, std::uint32_t& round);
  // A request got through: the next failure starts a new outage.
  void reached();

 private:
  const DownloadOptions options_;
  std::shared_ptr<RunControl> control_;
  std::shared_ptr<ProgressChannel> channel_;
  std::mutex mutex_;
  std::optional<base::Clock::steady_time> since_;  // guarded by mutex_
};

// The pause before the next try after `round` waits in a row: the first
// pause, doubled each round, at most the longest.
std::chrono::milliseconds outage_pause(const DownloadOptions& options, std::uint32_t round);
// A pause in whole seconds, as the page is told it: at least 1.
std::int64_t outage_seconds(base::Clock::duration pause);
// "Нет связи с сервером, повтор через {} с" with the pause in whole seconds.
std::string outage_retry_text(base::Clock::duration pause);

// The server a client URL names, as messages show it: "scheme://host[:port]",
// or the URL itself when it does not parse.
std::string server_of(std::string_view client_url);

// `attempt` tried again through `outage` (when given) while it finds the
// server unreachable; once that has lasted the limit, the error is
// `unreachable_text`. Any other failure is the attempt's.
Status retry_through_outage(ServerOutage* outage, std::string_view what,
                            const std::string& unreachable_text,
                            const std::function<HttpResult<void>()>& attempt);

// fetch_text of `url` (at most `limit` bytes), tried again through `outage`
// (when given) while the server is unreachable; once that has lasted the
// limit, the error is `unreachable_text`. Any other failure is fetch_text's.
Result<std::string> fetch_text_through_outage(const std::string& url, std::size_t limit,
                                              ServerOutage* outage, std::string_view what,
                                              const std::string& unreachable_text);

}  // namespace tolm::files
