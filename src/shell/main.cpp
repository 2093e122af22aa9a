// Process entry of the launcher.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "platform/single_instance.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/services.hpp"
#include "shell/startup.hpp"
#include "shell/web_scripts.hpp"

int main(int argc, char** argv) {
  using namespace tolm;
  shell::RunEnvironment env;
  env.args.assign(argv, argv + argc);
  std::error_code ignored;
  env.cwd = std::filesystem::current_path(ignored).string();
  auto desktop = platform::make_gtk_desktop({std::string(shell::web_script("bridge.js")),
                                             std::string(shell::web_script("bridge_relay.js"))});
  env.desktop = desktop.get();
  env.runtime = &base::Runtime::instance();
  env.clock = &base::real_clock();
  env.services = shell::default_shell_services();
  env.instance_folder = platform::single_instance_folder();
  // The process ends as the framework's exit does: tasks still running on the
  // runtime (a watched game, a periodic loop) are not waited for, and nothing
  // they use is destroyed under them.
  env.end_process = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  const int code = shell::run(std::move(env));
  std::fflush(nullptr);
  std::_Exit(code);
}
