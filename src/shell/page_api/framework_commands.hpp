#pragma once
// The framework's commands that the page scripts call, keyed
// "plugin:<module>|<command>": the lists of the page API's modules, which the
// command table takes in. Argument and answer shapes: docs/page-api.md.
#include <vector>

#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

// Every framework command of this build, in byte order of the key.
const std::vector<Command>& framework_commands();

}  // namespace tolm::shell
