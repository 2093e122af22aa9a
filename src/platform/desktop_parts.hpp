#pragma once
// What the desktop gives beside its windows, made once where the desktop is
// made (main) and handed to the application. A part left empty is one this
// desktop does not have; the commands that need it say so.
#include <memory>

#include "platform/desktop_notifications.hpp"
#include "platform/dialogs.hpp"
#include "platform/sound.hpp"
#include "platform/tray.hpp"
#include "platform/user_folders.hpp"

namespace tolm::platform {

struct DesktopParts {
  // The shell's tray icon and the icons pages make.
  TrayFactory tray_factory;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<FolderPicker> folder_picker;
  std::shared_ptr<DesktopNotifications> notifications;
  std::shared_ptr<SoundPlayer> sound;
  UserFolderLookup user_folders;
};

}  // namespace tolm::platform
