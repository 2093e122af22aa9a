#pragma once
// Start-up: `run` turns a process start into the running application;
// `setup_shell` builds it inside the event loop once the loop is ready.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/app_context.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_parts.hpp"
#include "shell/services.hpp"

namespace tolm::shell {

struct App;

struct RunEnvironment {
  std::vector<std::string> args;  // the command line, the program path first
  std::string cwd;
  platform::Desktop* desktop = nullptr;
  // Made with the desktop; the application keeps them beside it.
  platform::DesktopParts desktop_parts;
  base::Runtime* runtime = nullptr;
  base::Clock* clock = nullptr;
  ShellServices services;
  // Where the single-instance socket lives.
  std::filesystem::path instance_folder;
  // Ends the process with the exit code. run calls it at its end while the
  // application still exists, since tasks that outlive the event loop keep
  // using it; when it returns (tests), so does run.
  std::function<void(int code)> end_process;
};

// Runs the application; returns (or hands end_process) the process's exit
// code. A second start hands its arguments to the running instance and ends
// with 0. A start that stops prints its message and ends with 1.
int run(RunEnvironment env);

// The set-up hook, on the event-loop thread before any window exists.
Status setup_shell(App& app);

// Builds the application context on a thread with an 8 MiB stack.
Result<std::shared_ptr<const appconfig::AppContext>> build_context_on_large_stack();

// The initialization script of main and splash: the legacy local-storage
// script (empty unless the import ran in this start), then the page script
// with every "__TOLM_TARGET_URL__" replaced by the site URL.
std::string compose_init_script(std::string_view legacy_script, std::string_view page_script,
                                std::string_view site_url);

platform::WindowSpec main_window_spec(App& app, std::string init_script);
platform::WindowSpec splash_window_spec(App& app, std::string init_script);

inline constexpr std::string_view kStartFailureText = "ошибка при запуске Tolm Project";
inline constexpr std::string_view kPageScriptName = "page_script.js";

}  // namespace tolm::shell
