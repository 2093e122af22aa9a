#pragma once
// What the shell knows of the site's build: the base URL of "/version", the
// build id seen last and a newer one waiting to be applied, each behind its
// own lock.
#include <mutex>
#include <optional>
#include <string>

namespace tolm::shell {

struct SiteVersionState {
  explicit SiteVersionState(std::string base) : base_url(std::move(base)) {}

  const std::string base_url;  // the site origin as resolved, not normalised

  std::mutex known_mutex;
  std::optional<std::string> known_build_id;  // guarded by known_mutex

  std::mutex pending_mutex;
  std::optional<std::string> pending_build_id;  // guarded by pending_mutex

  std::optional<std::string> pending() {
    std::lock_guard lock(pending_mutex);
    return pending_build_id;
  }
  // The known id first, then the pending one, one lock at a time.
  void forget_builds() {
    {
      std::lock_guard lock(known_mutex);
      known_build_id.reset();
    }
    std::lock_guard lock(pending_mutex);
    pending_build_id.reset();
  }
};

}  // namespace tolm::shell
