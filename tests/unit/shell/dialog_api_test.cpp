// The dialog module: what the page asks for reaches the dialog, and the
// answer comes back as the page's value.
#include "shell/page_api/dialog_api.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "page_api_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;

// Records each request spec under a lock. `message` answers `pressed` or fails with `failure`,
// while `choose` always answers `chosen`, where an empty list means the user chose nothing.
class FakeDialogs final : public platform::Dialogs {
 public:
  Result<platform::DialogButton> message(const platform::MessageDialogSpec& spec) override {
    std::lock_guard lock(mutex);
    messages.push_back(spec);
    if (failure) return fail(*failure);
    return pressed;
  }
  Result<std::vector<std::filesystem::path>> choose(const platform::FileDialogSpec& spec) override {
    std::lock_guard lock(mutex);
    files.push_back(spec);
    return chosen;
  }

  std::mutex mutex;
  std::vector<platform::MessageDialogSpec> messages;
  std::vector<platform::FileDialogSpec> files;
  platform::DialogButton pressed = platform::DialogButton::ok;
  std::vector<std::filesystem::path> chosen;
  std::optional<std::string> failure;
};

class DialogApiTest : public test::PageApiTest {
 protected:
  // `dialogs` is initialized before this body runs, because members are set up before the
  // constructor body, so the state holds the same fake the tests configure.
  DialogApiTest() { app->states.manage(std::make_shared<DialogsState>(DialogsState{dialogs})); }
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
};

TEST_F(DialogApiTest, AMessageShowsItsOptionsAndAnswersThePressedButton) {
  using platform::DialogButton;
  using platform::MessageButtons;
  using platform::MessageKind;
  struct Case {
    Json args;
    DialogButton pressed;
    MessageKind kind;
    MessageButtons buttons;
    std::string answer;
  };
  // When kind and buttons are absent, the message uses info and ok. The answer is the pressed
  // button's name, such as "No" or "Cancel".
  const std::vector<Case> cases = {
      {{{"message", "Готово"}}, DialogButton::ok, MessageKind::info, MessageButtons::ok, "Ok"},
      {{{"message", "Удалить?"}, {"kind", "warning"}, {"buttons", "YesNo"}},
       DialogButton::no,
       MessageKind::warning,
       MessageButtons::yes_no,
       "No"},
      {{{"message", "Ошибка"}, {"kind", "error"}, {"buttons", "OkCancel"}},
       DialogButton::cancel,
       MessageKind::error,
       MessageButtons::ok_cancel,
       "Cancel"},
      {{{"message", "?"}, {"buttons", "YesNoCancel"}},
       DialogButton::yes,
       MessageKind::info,
       MessageButtons::yes_no_cancel,
       "Yes"},
  };
  for (const auto& c : cases) {
    dialogs->pressed = c.pressed;
    EXPECT_EQ(ok("plugin:dialog|message", c.args), c.answer) << c.args.dump();
    const auto& shown = dialogs->messages.back();
    EXPECT_EQ(shown.parent, "main");
    // The dialog's parent is the calling window's label, here main; the splash call below checks
    // the other window.
    EXPECT_EQ(shown.message, c.args["message"]);
    EXPECT_EQ(shown.kind, c.kind);
    EXPECT_EQ(shown.buttons, c.buttons);
  }
  // A null noLabel reads as no label, and the given title and okLabel pass through.
  ok_in("splash", "plugin:dialog|message",
        {{"message", "m"}, {"title", "T"}, {"okLabel", "Понятно"}, {"noLabel", nullptr}});
  EXPECT_EQ(dialogs->messages.back().parent, "splash");
  EXPECT_EQ(dialogs->messages.back().title, "T");
  EXPECT_EQ(dialogs->messages.back().ok_label, "Понятно");
  EXPECT_FALSE(dialogs->messages.back().no_label);

  // Unknown kind and buttons values are refused with the offending text in the error.
  EXPECT_EQ(error("plugin:dialog|message", {{"message", "m"}, {"kind", "fatal"}}),
            "Недопустимое значение kind: fatal");
  EXPECT_EQ(error("plugin:dialog|message", {{"message", "m"}, {"buttons", "Maybe"}}),
            "Недопустимое значение buttons: Maybe");
  // The service's failure text becomes the page's error unchanged.
  dialogs->failure = "цикл событий завершён";
  EXPECT_EQ(error("plugin:dialog|message", {{"message", "m"}}), "цикл событий завершён");
}

TEST_F(DialogApiTest, OpenAndSaveAnswerPathsOrNull) {
  // With nothing chosen, open answers null.
  EXPECT_EQ(ok("plugin:dialog|open"), Json(nullptr));
  dialogs->chosen = {"/home/u/a.png", "/home/u/b.png"};
  EXPECT_EQ(ok("plugin:dialog|open",
               {{"multiple", true},
                {"filters", {{{"name", "Картинки"}, {"extensions", {"png", "jpg"}}}}},
                {"defaultPath", "/home/u"},
                {"title", "Выбор"}}),
            Json({"/home/u/a.png", "/home/u/b.png"}));
  const auto& open = dialogs->files.back();
  EXPECT_FALSE(open.save);
  EXPECT_TRUE(open.multiple);
  EXPECT_FALSE(open.directory);
  EXPECT_EQ(open.title, "Выбор");
  EXPECT_EQ(open.default_path, std::filesystem::path("/home/u"));
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].name, "Картинки");
  EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  // One file when not multiple.
  dialogs->chosen = {"/home/u/dir"};
  // Without multiple, the answer is a single path string rather than an array.
  EXPECT_EQ(ok("plugin:dialog|open", {{"directory", true}}), "/home/u/dir");
  EXPECT_TRUE(dialogs->files.back().directory);
  dialogs->chosen = {"/home/u/save.txt"};
  EXPECT_EQ(ok("plugin:dialog|save", {{"canCreateDirectories", false}}), "/home/u/save.txt");
  EXPECT_TRUE(dialogs->files.back().save);
  EXPECT_FALSE(dialogs->files.back().can_create_directories);

  // Filter extensions must be an array; a bare string is refused by the argument reader.
  EXPECT_EQ(error("plugin:dialog|open", {{"filters", {{{"name", "x"}, {"extensions", "png"}}}}}),
            "invalid args `extensions` for command `plugin:dialog|open`: invalid type: string "
            "\"png\", expected a sequence");
  // What the user chose, the page of that window may read.
  const auto& picked = app->states.obtain<PickedPaths>();
  EXPECT_TRUE(picked.allows("main", "/home/u/dir/photo.png"));
  EXPECT_TRUE(picked.allows("main", "/home/u/save.txt"));
  EXPECT_FALSE(picked.allows("main", "/home/u/other.png"));
  EXPECT_FALSE(picked.allows("splash", "/home/u/save.txt"));
}

TEST_F(DialogApiTest, WithoutTheServiceTheDialogsAnswerSo) {
  // Drops the service from the state, after which every dialog call answers with the unavailable
  // message.
  app->states.get<DialogsState>().dialogs.reset();
  EXPECT_EQ(error("plugin:dialog|open"), "Диалоги недоступны");
}

}  // namespace
}  // namespace tolm::shell
