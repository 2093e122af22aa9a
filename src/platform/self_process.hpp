#pragma once
// Starting this program again in place of the running process.
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tolm::platform {

// Replaces the process image with this program's executable and `args`
// (args[0] included). Returns only on failure, with the system's text.
Status restart_self(const std::vector<std::string>& args);

}  // namespace tolm::platform
