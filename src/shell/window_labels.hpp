#pragma once
// The labels of the shell's two windows: `main` shows the site, `splash` the
// packaged page that covers the site while it loads.
#include <string_view>

namespace tolm::shell {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSplashLabel = "splash";

}  // namespace tolm::shell
