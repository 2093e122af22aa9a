#pragma once
// Start at logon: one entry that starts this program with given arguments
// when the user logs on. On Linux an XDG autostart file.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::platform {

class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  // Whether the entry exists and the user has not switched it off.
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  // Succeeds when there is no entry.
  virtual Status disable() = 0;
};

// "$XDG_CONFIG_HOME/autostart/{identifier}.desktop".
std::filesystem::path autostart_file_path(std::string_view identifier);

// The Exec value of a desktop entry that runs `argv` (the program first):
// arguments quoted as the Desktop Entry rules require, then escaped as a
// string value, with "%" doubled so that nothing reads as a field code.
std::string desktop_entry_exec(const std::vector<std::string>& argv);

// The whole autostart file for `argv`.
std::string autostart_file_text(std::string_view name, const std::vector<std::string>& argv);

// An entry kept in `file` that runs `argv`. Enabling writes the file whole
// (atomically); disabling removes it. A file with "Hidden=true" or
// "X-GNOME-Autostart-enabled=false" is present but switched off by the user.
std::unique_ptr<AutostartEntry> make_xdg_autostart_entry(std::filesystem::path file,
                                                         std::string name,
                                                         std::vector<std::string> argv);

}  // namespace tolm::platform
