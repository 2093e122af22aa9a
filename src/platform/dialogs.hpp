#pragma once
// Modal dialogs over a window: a message with buttons, choosing files or
// folders to open or a file to save, and the game folder's own dialog. Headless: the GTK
// implementation lives in shell/gtk, a fake in tests.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tolm::platform {

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no, yes_no_cancel };
enum class DialogButton { ok, cancel, yes, no };

struct MessageDialogSpec {
  std::string parent;  // the label of the window it belongs to; empty: none
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
  // Texts of the buttons; none: the desktop's own.
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
  std::optional<std::string> yes_label;
  std::optional<std::string> no_label;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialogSpec {
  std::string parent;
  bool save = false;
  bool directory = false;  // open only: folders instead of files
  bool multiple = false;   // open only
  std::string title;
  std::optional<std::filesystem::path> default_path;  // a folder, or a file's path or name
  std::vector<FileFilter> filters;
  bool can_create_directories = true;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Waits until the user answers; a dialog closed without a button answers
  // the cancelling one (cancel, or no when there is no cancel).
  virtual Result<DialogButton> message(const MessageDialogSpec& spec) = 0;
  // Waits until the user chooses; empty when the dialog was cancelled.
  virtual Result<std::vector<std::filesystem::path>> choose(const FileDialogSpec& spec) = 0;
};

// The game folder's dialog: the chosen local folder, or none when the user
// cancels or the dialog cannot be shown. It opens in `start` when that is a
// folder, else in the user's home folder.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual std::optional<std::filesystem::path> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start = {}) = 0;
};

}  // namespace tolm::platform
