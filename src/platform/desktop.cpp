/*
 * Builds a packaged page's address by joining the packaged scheme, host and a path.
 */
#include "platform/desktop.hpp"

namespace tolm::platform {

std::string packaged_page_url(std::string_view path) {
  std::string url = std::string(kPackagedScheme) + "://" + std::string(kPackagedHost);
  // A slash is added only when missing, so "index.html" and "/index.html" give the same address.
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

}  // namespace tolm::platform
