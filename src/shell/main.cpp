// Process entry of the launcher.
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "appconfig/app_context.hpp"
#include "base/clock.hpp"
#include "base/heap_policy.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "platform/linux/wine_runner.hpp"
#include "platform/single_instance.hpp"
#include "shell/ending_signals.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/gtk/gtk_desktop_parts.hpp"
#include "shell/gtk/session_bus.hpp"
#include "shell/site_origin.hpp"
#include "shell/startup.hpp"
#include "shell/web_scripts.hpp"
#include "shell/wiring.hpp"

namespace {

// How long the program waits for the session bus before it goes on without.
constexpr std::chrono::seconds kSessionBusLimit{5};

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

// The options; like the version, it needs no display and touches nothing.
int print_help(const char* program) {
  const std::string name = std::filesystem::path(program ? program : "").filename().string();
  const std::string text = fmt::format(
      "Использование: {} [{}]\n"
      "\n"
      "  {}  запуск при входе в систему: только значок в трее, без окон\n"
      "  --version    показать версию и выйти\n"
      "  --help       показать эту справку и выйти\n"
      "\n"
      "Переменные окружения:\n"
      "  {}   адрес сайта вместо встроенного\n"
      "  {}      программа Wine для запуска клиента\n",
      name.empty() ? "tolm-launcher" : name, tolm::shell::kAutostartArg, tolm::shell::kAutostartArg,
      tolm::shell::kSiteUrlVariable, tolm::platform::wine::kRunnerVariable);
  std::fputs(text.c_str(), stdout);
  return 0;
}

// The first ending signal ends the loop as the tray's "Выход" ends it, so
// that the log's last lines are written; a second one is the handler's own.
void end_on_signals(tolm::platform::Desktop& desktop) {
  auto wake = tolm::shell::install_ending_signals(tolm::base::app_log_dir() / "launcher.log");
  if (!wake) {
    std::fprintf(stderr, "%s\n", wake.error().c_str());
    return;
  }
  g_unix_fd_add(
      *wake, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<tolm::platform::Desktop*>(data)->exit(0);
        return G_SOURCE_REMOVE;
      },
      &desktop);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolm;
  if (argc == 2 && std::string(argv[1]) == "--version") return print_version();
  if (std::any_of(argv + 1, argv + argc,
                  [](const char* arg) { return std::string(arg) == "--help"; })) {
    return print_help(argv[0]);
  }
  base::keep_heap_lean();
  shell::RunEnvironment env;
  env.args.assign(argv, argv + argc);
  std::error_code ignored;
  env.cwd = std::filesystem::current_path(ignored).string();
  auto desktop =
      platform::make_gtk_desktop({std::string(shell::web_script("bridge.js")),
                                  std::string(shell::web_script("bridge_relay.js")),
                                  std::string(shell::web_script("navigation_watch.js")),
                                  std::string(shell::web_script("navigation_hidden.js"))});
  env.desktop = desktop.get();
  end_on_signals(*desktop);
  // Before the first window: GTK asks the bus for its document portal there.
  platform::reach_session_bus(kSessionBusLimit);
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
