#pragma once
// Message and file dialogs on GTK, modal over the window of their label.
#include <memory>

#include "platform/desktop.hpp"
#include "platform/dialogs.hpp"

namespace tolm::platform {

// Each dialog runs on the event-loop thread, carried there from other threads.
std::shared_ptr<Dialogs> make_gtk_dialogs(Desktop& desktop);
// A folder chooser over no window, for local folders only.
std::unique_ptr<FolderPicker> make_gtk_folder_picker(Desktop& desktop);

}  // namespace tolm::platform
