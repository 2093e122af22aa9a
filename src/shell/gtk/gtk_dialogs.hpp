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

// A dialog waits for its answer in a loop of its own, nested in the event
// loop. The program's end closes every open dialog at once, answered as
// cancelled, and answers every later one so without showing it, so that no
// dialog holds the end up; a new run of the event loop shows them again. Both
// may be called from any thread.
void end_modal_dialogs();
void allow_modal_dialogs();

}  // namespace tolm::platform
