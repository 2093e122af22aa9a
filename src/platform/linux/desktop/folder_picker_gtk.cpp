/*
 * Shows the desktop's native folder chooser through GTK and returns the local folder picked, or
 * none when the dialog is cancelled or cannot run. pick_folder hands run_dialog to
 * Desktop::run_on_main and returns what the lambda wrote there.
 */
#include "platform/linux/desktop/folder_picker_gtk.hpp"

#include <gtk/gtk.h>

#include <string>

namespace tolm::platform {
namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};

std::optional<std::filesystem::path> run_dialog(const std::string& title) {
  std::unique_ptr<GtkFileChooserNative, ObjectUnref> dialog(gtk_file_chooser_native_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
  if (!dialog) return std::nullopt;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) {
    return std::nullopt;
  }
  // The filename is a newly allocated string, freed by the GFree deleter after it is copied into
  // the path.
  std::unique_ptr<gchar, GFree> name(gtk_file_chooser_get_filename(chooser));
  if (!name) return std::nullopt;
  return std::filesystem::path(name.get());
}

class GtkFolderPicker final : public launcher::FolderPicker {
 public:
  explicit GtkFolderPicker(Desktop& desktop) : desktop_(desktop) {}

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    std::optional<std::filesystem::path> picked;
    // picked is captured by reference and written by the lambda. A false return means the dialog
    // did not run, so no path is reported.
    if (!desktop_.run_on_main([&] { picked = run_dialog(title); })) return std::nullopt;
    return picked;
  }

 private:
  Desktop& desktop_;
};

}  // namespace

std::unique_ptr<launcher::FolderPicker> make_gtk_folder_picker(Desktop& desktop) {
  return std::make_unique<GtkFolderPicker>(desktop);
}

}  // namespace tolm::platform
