/*
 * Shows message and file dialogs on the GLib main loop for callers on other threads: GtkDialogs
 * and GtkFolderPicker hand each request to Desktop::run_on_main, where run_message or run_chooser
 * builds the dialog. Both wait in run_modal, a loop nested in the event loop that iterates the
 * default context until a signal handler marks the shared ModalRun done or modal_dialogs_ended is
 * set. end_modal_dialogs sets that flag and wakes the context, so every waiting dialog returns
 * GTK_RESPONSE_NONE; allow_modal_dialogs clears it. A dialog's parent is the visible top-level
 * window whose role equals the requested label.
 */
#include "shell/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>

namespace tolm::platform {

namespace {

// Set once the program ends: every dialog's loop returns, and no dialog is
// shown any more.
std::atomic<bool> modal_dialogs_ended{false};

// Lives on run_dialog's or run_native_dialog's stack and is reached by the handlers through a
// pointer. done ends the wait; response stays GTK_RESPONSE_NONE unless a response signal arrived.
struct ModalRun {
  bool done = false;
  int response = GTK_RESPONSE_NONE;
};

// Shows a dialog and runs the event loop until it is answered or the program
// ends; the loop is woken at the end (end_modal_dialogs).
template <class Show>
void run_modal(const ModalRun& run, const Show& show) {
  // Checked before showing, so after the end no dialog is presented and its run returns
  // GTK_RESPONSE_NONE at once.
  if (modal_dialogs_ended.load()) return;
  // Each iteration may block until a source is ready. The wakeup in end_modal_dialogs lets a
  // blocked iteration return and see the flag.
  show();
  while (!run.done && !modal_dialogs_ended.load()) g_main_context_iteration(nullptr, TRUE);
}

void on_modal_response(GtkDialog*, int response, gpointer data) {
  auto* run = static_cast<ModalRun*>(data);
  run->response = response;
  run->done = true;
}

// Returning TRUE stops GTK from destroying the dialog on a window close. The run then ends with
// GTK_RESPONSE_NONE.
gboolean on_modal_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ModalRun*>(data)->done = true;
  return TRUE;  // the caller destroys it
}

// Connected to both unmap and destroy, so a dialog hidden or destroyed from elsewhere never leaves
// the nested loop waiting.
void on_modal_gone(GtkWidget*, gpointer data) {
  static_cast<ModalRun*>(data)->done = true;
}

// The button pressed, or GTK_RESPONSE_NONE when the dialog was closed
// otherwise or the program ended.
int run_dialog(GtkDialog* dialog) {
  // Kept while it runs, whoever destroys it meanwhile.
  g_object_ref(dialog);
  // The handlers below point at this stack object, which is why each one is disconnected before
  // returning.
  ModalRun run;
  const gulong handlers[] = {
      g_signal_connect(dialog, "response", G_CALLBACK(&on_modal_response), &run),
      g_signal_connect(dialog, "delete-event", G_CALLBACK(&on_modal_delete), &run),
      g_signal_connect(dialog, "unmap", G_CALLBACK(&on_modal_gone), &run),
      g_signal_connect(dialog, "destroy", G_CALLBACK(&on_modal_gone), &run),
  };
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  run_modal(run, [dialog] { gtk_window_present(GTK_WINDOW(dialog)); });
  // Disconnected before the caller's gtk_widget_destroy, so its destroy signal cannot write into a
  // ModalRun that is gone.
  for (const gulong handler : handlers) g_signal_handler_disconnect(dialog, handler);
  g_object_unref(dialog);
  return run.response;
}

void on_native_response(GtkNativeDialog*, int response, gpointer data) {
  on_modal_response(nullptr, response, data);
}

// The same nested wait for a native dialog, watched through its response signal alone.
int run_native_dialog(GtkNativeDialog* dialog) {
  ModalRun run;
  const gulong handler =
      g_signal_connect(dialog, "response", G_CALLBACK(&on_native_response), &run);
  gtk_native_dialog_set_modal(dialog, TRUE);
  run_modal(run, [dialog] { gtk_native_dialog_show(dialog); });
  g_signal_handler_disconnect(dialog, handler);
  // Still open when the program ended.
  if (gtk_native_dialog_get_visible(dialog)) gtk_native_dialog_hide(dialog);
  return run.response;
}

// The shell's windows carry their label as their role.
GtkWindow* window_of(const std::string& label) {
  // An empty label means no parent: the dialog is shown over no window.
  if (label.empty()) return nullptr;
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  // The first visible window with that role wins. A hidden window with the role is passed over.
  for (GList* at = windows; at != nullptr; at = at->next) {
    GtkWindow* window = GTK_WINDOW(at->data);
    const char* role = gtk_window_get_role(window);
    if (role != nullptr && label == role && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = window;
      break;
    }
  }
  // Frees the list itself; the windows in it were not referenced by gtk_window_list_toplevels.
  g_list_free(windows);
  return found;
}

// Info is the answer for MessageKind::info and for any value outside the enum.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

void add_button(GtkDialog* dialog, const std::optional<std::string>& label, const char* fallback,
                DialogButton button) {
  // The response id is the DialogButton value itself, which is how run_message turns the response
  // back into a button. The fallback label is used when the spec gives none.
  gtk_dialog_add_button(dialog, label ? label->c_str() : fallback, static_cast<int>(button));
}

DialogButton run_message(const MessageDialogSpec& spec) {
  GtkWidget* widget =
      gtk_message_dialog_new(window_of(spec.parent), GTK_DIALOG_MODAL, message_type(spec.kind),
                             GTK_BUTTONS_NONE, "%s", spec.message.c_str());
  GtkDialog* dialog = GTK_DIALOG(widget);
  if (!spec.title.empty()) gtk_window_set_title(GTK_WINDOW(widget), spec.title.c_str());
  // The answer when the dialog ends without a button: ok for an ok-only dialog, no for yes_no,
  // cancel otherwise. For example, a yes_no dialog closed from its title bar gets
  // GTK_RESPONSE_NONE, matches no case below, and returns DialogButton::no.
  DialogButton dismissed = DialogButton::cancel;
  switch (spec.buttons) {
    case MessageButtons::ok:
      add_button(dialog, spec.ok_label, "OK", DialogButton::ok);
      dismissed = DialogButton::ok;
      break;
    case MessageButtons::ok_cancel:
      add_button(dialog, spec.cancel_label, "Отмена", DialogButton::cancel);
      add_button(dialog, spec.ok_label, "OK", DialogButton::ok);
      break;
    case MessageButtons::yes_no:
      add_button(dialog, spec.no_label, "Нет", DialogButton::no);
      add_button(dialog, spec.yes_label, "Да", DialogButton::yes);
      dismissed = DialogButton::no;
      break;
    case MessageButtons::yes_no_cancel:
      add_button(dialog, spec.cancel_label, "Отмена", DialogButton::cancel);
      add_button(dialog, spec.no_label, "Нет", DialogButton::no);
      add_button(dialog, spec.yes_label, "Да", DialogButton::yes);
      break;
  }
  const int response = run_dialog(dialog);
  // run_dialog has already dropped its own reference and its handlers, so this destroy is the last
  // use of the widget.
  gtk_widget_destroy(widget);
  // Only an id equal to one of the four buttons is passed through; any other response becomes the
  // dismissed answer.
  switch (response) {
    case static_cast<int>(DialogButton::ok):
    case static_cast<int>(DialogButton::cancel):
    case static_cast<int>(DialogButton::yes):
    case static_cast<int>(DialogButton::no):
      return static_cast<DialogButton>(response);
    default:
      return dismissed;
  }
}

// save takes precedence over directory.
GtkFileChooserAction action_of(const FileDialogSpec& spec) {
  if (spec.save) return GTK_FILE_CHOOSER_ACTION_SAVE;
  return spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& entry : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.name.c_str());
    for (const auto& extension : entry.extensions) {
      // An extension "png" gives the pattern "*.png", while "*" stays "*" and matches every file.
      const std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// A directory becomes the starting folder. Otherwise an absolute path starts in its parent, and in
// save mode its file name is prefilled: saving "/home/u/report.txt" opens /home/u with
// "report.txt" typed in. The error_code keeps is_directory from throwing, and an unreadable path
// counts as no directory.
void set_default_path(GtkFileChooser* chooser, const FileDialogSpec& spec) {
  if (!spec.default_path) return;
  std::error_code error;
  const std::filesystem::path& path = *spec.default_path;
  if (std::filesystem::is_directory(path, error)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  if (path.has_parent_path() && path.is_absolute()) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
  if (spec.save && path.has_filename()) {
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  }
}

std::vector<std::filesystem::path> run_chooser(const FileDialogSpec& spec) {
  const std::string title =
      !spec.title.empty() ? spec.title : (spec.save ? "Сохранить файл" : "Открыть");
  g_autoptr(GtkFileChooserNative) dialog = gtk_file_chooser_native_new(
      title.c_str(), window_of(spec.parent), action_of(spec), nullptr, nullptr);
  std::vector<std::filesystem::path> chosen;
  // Nothing is chosen when GTK could not make the chooser.
  if (!dialog) return chosen;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, spec.can_create_directories);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Multiple selection is set only outside save mode.
  if (!spec.save) gtk_file_chooser_set_select_multiple(chooser, spec.multiple);
  add_filters(chooser, spec.filters);
  set_default_path(chooser, spec);
  // Anything but accept gives an empty list. That includes a run cut short by end_modal_dialogs,
  // which answers GTK_RESPONSE_NONE.
  if (run_native_dialog(GTK_NATIVE_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) return chosen;
  // The list and its strings belong to the caller, hence the free of both with g_free.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* at = names; at != nullptr; at = at->next) {
    chosen.emplace_back(static_cast<const char*>(at->data));
  }
  g_slist_free_full(names, g_free);
  return chosen;
}

class GtkFolderPicker final : public FolderPicker {
 public:
  explicit GtkFolderPicker(Desktop& desktop) : desktop_(desktop) {}

  std::optional<std::filesystem::path> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) override {
    FileDialogSpec spec;
    spec.directory = true;
    spec.title = title;
    // Never the empty recent page, where a typed path does nothing.
    std::error_code error;
    // Falls back to the home folder when start is missing, relative, or not an existing directory.
    spec.default_path =
        start && start->is_absolute() && std::filesystem::is_directory(*start, error)
            ? *start
            : std::filesystem::path(g_get_home_dir());
    std::vector<std::filesystem::path> chosen;
    // No folder when the job never ran on the loop or nothing was chosen; otherwise the first path
    // chosen.
    if (!desktop_.run_on_main([&] { chosen = run_chooser(spec); }) || chosen.empty()) {
      return std::nullopt;
    }
    return chosen.front();
  }

 private:
  Desktop& desktop_;
};

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(Desktop& desktop) : desktop_(desktop) {}

  Result<DialogButton> message(const MessageDialogSpec& spec) override {
    DialogButton answer = DialogButton::cancel;
    TOLM_CHECK(desktop_.run_on_main([&] { answer = run_message(spec); }));
    return answer;
  }

  Result<std::vector<std::filesystem::path>> choose(const FileDialogSpec& spec) override {
    std::vector<std::filesystem::path> chosen;
    TOLM_CHECK(desktop_.run_on_main([&] { chosen = run_chooser(spec); }));
    return chosen;
  }

 private:
  Desktop& desktop_;
};

}  // namespace

// The flag is set before the wakeup, so the iteration that the wakeup ends already sees it.
void end_modal_dialogs() {
  modal_dialogs_ended = true;
  g_main_context_wakeup(nullptr);
}

void allow_modal_dialogs() {
  modal_dialogs_ended = false;
}

std::shared_ptr<Dialogs> make_gtk_dialogs(Desktop& desktop) {
  return std::make_shared<GtkDialogs>(desktop);
}

std::unique_ptr<FolderPicker> make_gtk_folder_picker(Desktop& desktop) {
  return std::make_unique<GtkFolderPicker>(desktop);
}

}  // namespace tolm::platform
