#pragma once
// The game folder dialog on GTK: the desktop's native folder chooser, run on
// the event-loop thread while the caller waits.
#include <memory>

#include "launcher/client_commands.hpp"
#include "platform/desktop.hpp"

namespace tolm::platform {

// Local folders only; a dialog that cannot be shown counts as cancelled.
std::unique_ptr<launcher::FolderPicker> make_gtk_folder_picker(Desktop& desktop);

}  // namespace tolm::platform
