/*
 * Gathers the GTK desktop's services beside its windows into one DesktopParts value. The tray,
 * message dialogs and folder picker are all bound to the given Desktop. Notifications come from
 * libnotify and sound from libcanberra. The user-folder lookup is a plain function over GLib,
 * holding no state.
 */
#include "shell/gtk/gtk_desktop_parts.hpp"

#include <glib.h>

#include <utility>

#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/gtk/notifier_libnotify.hpp"
#include "shell/gtk/sound_canberra.hpp"
#include "shell/gtk/tray_gtk.hpp"

namespace tolm::platform {

namespace {

// Maps each UserFolder to its GLib id. The last return is reached only by a value outside the
// enum, which falls back to the desktop folder.
GUserDirectory directory_of(UserFolder folder) {
  switch (folder) {
    case UserFolder::desktop:
      return G_USER_DIRECTORY_DESKTOP;
    case UserFolder::documents:
      return G_USER_DIRECTORY_DOCUMENTS;
    case UserFolder::download:
      return G_USER_DIRECTORY_DOWNLOAD;
    case UserFolder::music:
      return G_USER_DIRECTORY_MUSIC;
    case UserFolder::pictures:
      return G_USER_DIRECTORY_PICTURES;
    case UserFolder::public_share:
      return G_USER_DIRECTORY_PUBLIC_SHARE;
    case UserFolder::templates:
      return G_USER_DIRECTORY_TEMPLATES;
    case UserFolder::videos:
      return G_USER_DIRECTORY_VIDEOS;
  }
  return G_USER_DIRECTORY_DESKTOP;
}

// Empty when GLib has no such folder for the user, that is, when g_get_user_special_dir gives
// null.
std::optional<std::filesystem::path> user_folder(UserFolder folder) {
  const char* dir = g_get_user_special_dir(directory_of(folder));
  if (dir == nullptr) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace

DesktopParts make_gtk_desktop_parts(Desktop& desktop, std::string notification_sender) {
  DesktopParts parts;
  parts.tray_factory = gtk_tray_factory(desktop);
  parts.dialogs = make_gtk_dialogs(desktop);
  parts.folder_picker = make_gtk_folder_picker(desktop);
  parts.notifications = make_libnotify_notifications(std::move(notification_sender));
  parts.sound = make_canberra_sound_player();
  parts.user_folders = &user_folder;
  return parts;
}

}  // namespace tolm::platform
