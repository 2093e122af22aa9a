#pragma once
// The dialog module of the page API: a message with buttons, and choosing
// files to open or a file to save, modal over the calling window. What the
// user chose is remembered per window, so that the image module may then
// read it (a page reads no other file of the user's).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct App;

struct DialogsState {
  std::shared_ptr<platform::Dialogs> dialogs;
};

// A dialog waits for its user on a worker of the runtime: a window may have
// only a few open at once, and all windows together a few more, so that the
// rest of the program's work always finds a worker. One more is refused
// ("Слишком много открытых диалогов").
inline constexpr int kMaxWindowDialogs = 2;
inline constexpr int kMaxOpenDialogs = 8;

class OpenDialogs {
 public:
  // False when the window, or the program, has as many open as it may.
  bool open(const std::string& label);
  void close(const std::string& label);

 private:
  std::mutex mutex_;
  std::map<std::string, int> by_window_;
  int total_ = 0;
};

class PickedPaths {
 public:
  void add(const std::string& label, const std::filesystem::path& path);
  // True when the window's user chose the file, or a folder that holds it.
  bool allows(const std::string& label, const std::filesystem::path& file) const;
  void drop_window(const std::string& label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::filesystem::path>> picked_;
};

// The commands of the module, for the framework command table.
std::vector<Command> dialog_module_commands();

}  // namespace tolm::shell
