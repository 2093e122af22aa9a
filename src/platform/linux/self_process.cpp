#include "platform/self_process.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/paths.hpp"

namespace tolm::platform {

Status restart_self(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  return fail("/proc/self/exe: {}", base::system_error_text(errno));
}

}  // namespace tolm::platform
