// Message dialogs on a real display (Xvfb in the test run), answered by the
// test as a user would; skipped without a display.
#include "shell/gtk/gtk_dialogs.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "gtk_display.hpp"
#include "support/fake_desktop.hpp"

namespace tolm::platform {
namespace {

using test::have_display;

struct Answering {
  int response = GTK_RESPONSE_NONE;
  std::string text;  // the message the dialog showed
  std::string title;
  bool modal_to_parent = false;
  GtkWindow* parent = nullptr;
  bool answered = false;
};

// Answers the first message dialog that shows up.
gboolean answer_dialog(gpointer data) {
  auto* answering = static_cast<Answering*>(data);
  GList* windows = gtk_window_list_toplevels();
  bool answered = false;
  for (GList* at = windows; at && !answered; at = at->next) {
    if (!GTK_IS_MESSAGE_DIALOG(at->data) || !gtk_widget_get_visible(GTK_WIDGET(at->data))) continue;
    GtkWindow* dialog = GTK_WINDOW(at->data);
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    answering->text = text ? text : "";
    g_free(text);
    answering->title = gtk_window_get_title(dialog) ? gtk_window_get_title(dialog) : "";
    answering->modal_to_parent = gtk_window_get_transient_for(dialog) == answering->parent;
    gtk_dialog_response(GTK_DIALOG(dialog), answering->response);
    answered = true;
    answering->answered = true;
  }
  g_list_free(windows);
  return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(GtkDialogs, AMessageAnswersTheButtonAndAClosedOneTheCancellingButton) {
  if (!have_display()) GTEST_SKIP() << "no display";
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(parent), "main");
  gtk_widget_show(parent);
  test::FakeDesktop desktop;
  auto dialogs = make_gtk_dialogs(desktop);
  struct Case {
    MessageButtons buttons;
    int response;
    DialogButton expected;
  };
  const std::vector<Case> cases = {
      {MessageButtons::yes_no, static_cast<int>(DialogButton::yes), DialogButton::yes},
      {MessageButtons::yes_no, GTK_RESPONSE_DELETE_EVENT, DialogButton::no},
      {MessageButtons::ok_cancel, GTK_RESPONSE_DELETE_EVENT, DialogButton::cancel},
      {MessageButtons::ok, GTK_RESPONSE_DELETE_EVENT, DialogButton::ok},
      {MessageButtons::yes_no_cancel, static_cast<int>(DialogButton::no), DialogButton::no},
  };
  for (const auto& c : cases) {
    Answering answering;
    answering.response = c.response;
    answering.parent = GTK_WINDOW(parent);
    const guint source = g_timeout_add(20, &answer_dialog, &answering);
    MessageDialogSpec spec;
    spec.parent = "main";
    spec.title = "Вопрос";
    spec.message = "Удалить?";
    spec.buttons = c.buttons;
    auto pressed = dialogs->message(spec);
    if (!answering.answered) g_source_remove(source);
    ASSERT_TRUE(pressed) << pressed.error();
    EXPECT_EQ(*pressed, c.expected) << static_cast<int>(c.buttons);
    EXPECT_EQ(answering.text, "Удалить?");
    EXPECT_EQ(answering.title, "Вопрос");
    EXPECT_TRUE(answering.modal_to_parent);
  }
  gtk_widget_destroy(parent);
}

// The program's end, from another thread as a signal or a task may bring it.
gboolean end_when_a_dialog_shows(gpointer data) {
  auto* ended = static_cast<std::thread*>(data);
  GList* windows = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* at = windows; at && !shown; at = at->next) {
    shown = GTK_IS_MESSAGE_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data));
  }
  g_list_free(windows);
  if (!shown) return G_SOURCE_CONTINUE;
  *ended = std::thread([] { end_modal_dialogs(); });
  return G_SOURCE_REMOVE;
}

// A dialog open when the program ends is answered at once as cancelled, not
// when someone answers it; one asked for afterwards is not shown at all.
TEST(GtkDialogs, TheProgramsEndAnswersAnOpenDialogAsCancelledAndShowsNoMore) {
  if (!have_display()) GTEST_SKIP() << "no display";
  test::FakeDesktop desktop;
  auto dialogs = make_gtk_dialogs(desktop);
  MessageDialogSpec spec;
  spec.message = "Удалить?";
  spec.buttons = MessageButtons::yes_no_cancel;
  std::thread ended;
  const guint source = g_timeout_add(20, &end_when_a_dialog_shows, &ended);
  const auto pressed = dialogs->message(spec);
  if (!ended.joinable()) g_source_remove(source);
  ASSERT_TRUE(ended.joinable());
  ended.join();
  EXPECT_EQ(pressed, DialogButton::cancel);
  Answering answering;
  answering.response = static_cast<int>(DialogButton::yes);
  const guint answer = g_timeout_add(20, &answer_dialog, &answering);
  EXPECT_EQ(dialogs->message(spec), DialogButton::cancel);
  EXPECT_FALSE(answering.answered);
  if (!answering.answered) g_source_remove(answer);
  allow_modal_dialogs();
}

// Reads where the first folder dialog that shows up opened, then cancels it.
struct FolderDialogSeen {
  std::optional<std::string> folder;
  bool answered = false;
  int ticks = 0;
};

gboolean read_folder_dialog(gpointer data) {
  auto* seen = static_cast<FolderDialogSeen*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at && !seen->answered; at = at->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(at->data) || !gtk_widget_get_visible(GTK_WIDGET(at->data))) {
      continue;
    }
    // The folder is known once the dialog has loaded it; the recent page
    // never has one.
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(at->data));
    if (folder != nullptr) seen->folder = folder;
    g_free(folder);
    if (!seen->folder && ++seen->ticks < 250) break;
    gtk_dialog_response(GTK_DIALOG(at->data), GTK_RESPONSE_CANCEL);
    seen->answered = true;
  }
  g_list_free(windows);
  return seen->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// The game folder's dialog opens in the folder it is given, else at home,
// never on the recent page where a typed path does nothing.
TEST(GtkDialogs, TheFolderDialogOpensInTheGameFolderElseAtHome) {
  if (!have_display()) GTEST_SKIP() << "no display";
  test::FakeDesktop desktop;
  auto picker = make_gtk_folder_picker(desktop);
  const std::string home = g_get_home_dir();
  const std::string tmp = std::filesystem::temp_directory_path().string();
  struct Case {
    std::optional<std::filesystem::path> start;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {std::nullopt, home},
      {std::filesystem::path(tmp), tmp},
      {std::filesystem::path("/no/such/folder"), home},
  };
  for (const auto& c : cases) {
    FolderDialogSeen seen;
    const guint source = g_timeout_add(20, &read_folder_dialog, &seen);
    const auto chosen =
        c.start ? picker->pick_folder("Папка", *c.start) : picker->pick_folder("Папка");
    if (!seen.answered) g_source_remove(source);
    EXPECT_TRUE(seen.answered);
    EXPECT_EQ(chosen, std::nullopt);
    EXPECT_EQ(seen.folder, c.folder) << (c.start ? c.start->string() : "none");
  }
}

}  // namespace
}  // namespace tolm::platform
