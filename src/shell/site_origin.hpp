#pragma once
// The command line's tray-only switch and the site origin, with the three
// forms in which the shell uses the origin.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::shell {

inline constexpr std::string_view kAutostartArg = "--autostart";
inline constexpr std::string_view kSiteUrlVariable = "TOLM_APP_URL";

// True when any argument, the program path included, is exactly "--autostart".
bool is_tray_only(const std::vector<std::string>& args);

// TOLM_APP_URL when it is set and valid UTF-8 (also when empty), else the
// built-in origin.
std::string resolve_site_origin(std::string_view builtin_origin);

struct SiteUrls {
  std::string text;    // as resolved, unchanged
  std::string url;     // the parsed, normalised address main opens ("https://x/")
  std::string origin;  // scheme, host and a non-default port, no slash
};

// Fails with "TOLM_APP_URL должен быть валидным URL" when the text does not
// parse as a URL.
Result<SiteUrls> parse_site_origin(std::string_view text);

}  // namespace tolm::shell
