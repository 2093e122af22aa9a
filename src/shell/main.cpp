// Process entry of the launcher.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "appconfig/app_context.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "platform/single_instance.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/gtk/gtk_desktop_parts.hpp"
#include "shell/startup.hpp"
#include "shell/web_scripts.hpp"
#include "shell/wiring.hpp"

namespace {

// "{product} {version}" of the embedded configuration; it needs no display.
int print_version() {
  auto app = tolm::base::parse_json_strict(tolm::appconfig::embedded_config_sources().app);
  if (!app || !app->is_object() || !(*app)["product_name"].is_string() ||
      !(*app)["version"].is_string()) {
    std::fputs("built-in configuration is broken\n", stderr);
    return 1;
  }
  const std::string line =
      (*app)["product_name"].get<std::string>() + " " + (*app)["version"].get<std::string>() + "\n";
  std::fputs(line.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolm;
  if (argc == 2 && std::string(argv[1]) == "--version") return print_version();
  shell::RunEnvironment env;
  env.args.assign(argv, argv + argc);
  std::error_code ignored;
  env.cwd = std::filesystem::current_path(ignored).string();
  auto desktop = platform::make_gtk_desktop({std::string(shell::web_script("bridge.js")),
                                             std::string(shell::web_script("bridge_relay.js"))});
  env.desktop = desktop.get();
  // The one place the desktop's parts are made; the shell sees only their interfaces.
  env.desktop_parts =
      platform::make_gtk_desktop_parts(*desktop, std::string(shell::kNotificationSender));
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
