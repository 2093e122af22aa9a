#pragma once
// This program's own file, and starting it again in place of the running
// process.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tolm::platform {

// The program file this process runs. Resolved once and remembered, so that
// the answer still names the file after it has been replaced.
Result<std::filesystem::path> current_program_path();

// The folder of the program file, where its resources lie; the working
// folder when the program file cannot be read.
std::filesystem::path program_dir();

// Replaces the process image with this program's executable and `args`
// (args[0] included). Returns only on failure, with the system's text.
Status restart_self(const std::vector<std::string>& args);

}  // namespace tolm::platform
