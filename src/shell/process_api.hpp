#pragma once
// The process module of the page API: ending the program with a code and
// starting it again, as the shell's own "Выход" and update install do.
#include <vector>

#include "shell/framework_commands.hpp"

namespace tolm::shell {

// The commands of the module, for the framework command table.
std::vector<FrameworkCommand> process_module_commands();

}  // namespace tolm::shell
