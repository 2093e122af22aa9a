#include "platform/self_process.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/paths.hpp"
#include "platform/program_installer.hpp"

namespace tolm::platform {

Status restart_self(const std::vector<std::string>& args) {
  // /proc/self/exe still names the old file once an update replaced it: start
  // the program by the path it was started from.
  TOLM_TRY(program, current_program_path());
  return exec_program(*program, args);
}

}  // namespace tolm::platform
