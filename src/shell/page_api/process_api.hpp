#pragma once
// The process module of the page API: ending the program with a code and
// starting it again, as the shell's own "Выход" and update install do.
#include <vector>

#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

// The commands of the module, for the framework command table.
std::vector<Command> process_module_commands();

}  // namespace tolm::shell
