/*
 * Reads the tray-only switch from the arguments and picks the site origin, preferring the
 * environment variable over the built-in value. A chosen origin is then parsed into its unchanged
 * text, its normalised URL and its origin.
 */
#include "shell/site_origin.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/url.hpp"
#include "base/utf8.hpp"

namespace tolm::shell {

bool is_tray_only(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& arg) { return arg == kAutostartArg; });
}

std::string resolve_site_origin(std::string_view builtin_origin) {
  const std::string name(kSiteUrlVariable);
  // A value that is not valid UTF-8 is ignored, and the built-in origin is used instead.
  if (const char* value = std::getenv(name.c_str());
      value != nullptr && base::is_valid_utf8(value)) {
    return value;
  }
  return std::string(builtin_origin);
}

Result<SiteUrls> parse_site_origin(std::string_view text) {
  const auto url = base::parse_url(text);
  if (!url) return fail("TOLM_APP_URL должен быть валидным URL");
  SiteUrls site;
  site.text = std::string(text);
  site.url = url->text;
  // A URL with no origin of its own yields the text "null".
  site.origin = base::url_origin(url->text).value_or("null");
  return site;
}

}  // namespace tolm::shell
