#pragma once
// The page scripts of web/, embedded at build time.
#include <string_view>

namespace tolm::shell {

// The text of web/<name>, or empty when there is no such script.
std::string_view web_script(std::string_view name);

}  // namespace tolm::shell
