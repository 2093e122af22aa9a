/*
 * Tests the autostart logic of the tray shell. The fixture registers an AutostartState holding a
 * fake entry that records calls and can be made to fail or ignore requests. It stores keys in
 * launcher.json in a temporary folder. The first-run decision reads two store keys and, when it
 * applies, enables autostart and saves both keys as true. The tests cover that decision, its log
 * lines, how facility errors are wrapped, commands that answer with the state read back, calls
 * through the page bridge, and an app with no autostart facility.
 */
#include "shell/tray/autostart.hpp"

#include <gtest/gtest.h>

#include "desktop_service_fakes.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;

class AutostartTest : public test::ShellTest {
 protected:
  AutostartTest() {
    manage_states();
    open_log();
    // The test keeps the same shared fake that the state holds, so it can change the fake's flags
    // and errors after the app has it.
    entry = std::make_shared<test::FakeAutostartEntry>();
    app->states.manage(std::make_shared<AutostartState>(AutostartState{entry}));
  }

  std::shared_ptr<base::Store> open_store() {
    auto store = base::Store::open(temp.path() / "launcher.json");
    EXPECT_TRUE(store);
    return *store;
  }

  std::shared_ptr<test::FakeAutostartEntry> entry;
};

TEST_F(AutostartTest, FirstRunDecisionReadsTheFirstKeyThatIsABoolean) {
  const Json missing = Json();  // null stands for "not in the store"
  struct Case {
    Json initialized, prompt_done;
    bool applies;
  };
  // The first key holding a boolean decides: true skips the change, false applies it. No boolean
  // in either key also applies it. For example, ("true", true) skips because the string is passed
  // over, (1, missing) applies, and (true, false) skips.
  const std::vector<Case> cases = {
      {missing, missing, true},          {Json(true), missing, false},
      {Json(false), missing, true},      {Json(false), Json(true), true},
      {Json("true"), Json(true), false}, {Json("true"), Json(false), true},
      {Json("true"), missing, true},     {missing, Json(true), false},
      {missing, Json(false), true},      {Json(1), missing, true},
      {Json(true), Json(false), false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh store, so keys from the previous case cannot leak in.
    std::filesystem::remove(temp.path() / "launcher.json");
    auto store = open_store();
    // A null case value means the key is not written at all.
    if (!c.initialized.is_null()) store->set("autostartInitialized", c.initialized);
    if (!c.prompt_done.is_null()) store->set("autostartPromptDone", c.prompt_done);
    entry->calls.clear();
    init_autostart_first_run(*app, *store);
    SCOPED_TRACE(c.initialized.dump() + " " + c.prompt_done.dump());
    EXPECT_EQ(entry->calls.size(), c.applies ? 1u : 0u);
    if (c.applies) {
      // Both keys true, and saved.
      auto saved = base::Store::open(temp.path() / "launcher.json");
      ASSERT_TRUE(saved);
      EXPECT_EQ((*saved)->get("autostartInitialized"), Json(true));
      EXPECT_EQ((*saved)->get("autostartPromptDone"), Json(true));
    }
  }
}

TEST_F(AutostartTest, FirstRunLogsTheOutcomeAndSetsTheKeysAlsoAfterAFailure) {
  auto store = open_store();
  init_autostart_first_run(*app, *store);
  EXPECT_TRUE(entry->enabled);
  EXPECT_EQ(autostart_lines(),
            std::vector<std::string>{"[INFO] автозапуск: включён по умолчанию при первом запуске"});

  std::filesystem::remove(temp.path() / "launcher.json");
  auto second = open_store();
  entry->enabled = false;
  entry->enable_error = "только чтение";
  // When enabling fails, a WARN line carries the wrapped error, yet both keys are still set to
  // true, so later starts do not try again.
  init_autostart_first_run(*app, *second);
  EXPECT_EQ(autostart_lines().back(),
            "[WARN] автозапуск: Не удалось включить автозапуск: только чтение");
  EXPECT_EQ(second->get("autostartInitialized"), Json(true));
  EXPECT_EQ(second->get("autostartPromptDone"), Json(true));
  // No later start tries again.
  entry->calls.clear();
  init_autostart_first_run(*app, *second);
  EXPECT_TRUE(entry->calls.empty());
}

TEST_F(AutostartTest, SetAutostartWrapsTheFacilitysErrors) {
  entry->enable_error = "e1";
  entry->disable_error = "e2";
  // Each direction wraps the facility's message after its own Russian prefix.
  EXPECT_EQ(set_autostart(*app, true).error(), "Не удалось включить автозапуск: e1");
  EXPECT_EQ(set_autostart(*app, false).error(), "Не удалось выключить автозапуск: e2");
}

TEST_F(AutostartTest, CommandsAnswerTheStateReadAfterTheChange) {
  EXPECT_EQ(app_get_autostart_command(*app, {}, {}), Json(false));
  EXPECT_EQ(app_set_autostart_command(*app, {}, {true}), Json(true));
  EXPECT_EQ(app_get_autostart_command(*app, {}, {}), Json(true));
  // A facility that ignores the request: the answer is what it reports.
  entry->enabled = false;
  entry->ignore_enable = true;
  // The command answers with what the entry reports after the change, not the value requested; the
  // entry ignores the request here, so the answer is false.
  EXPECT_EQ(app_set_autostart_command(*app, {}, {true}), Json(false));
  entry->read_error = "unreadable";
  // An entry that cannot be read reports false instead of failing the command.
  EXPECT_EQ(app_get_autostart_command(*app, {}, {}), Json(false));
  entry->disable_error = "занято";
  EXPECT_EQ(app_set_autostart_command(*app, {}, {false}).error(),
            "Не удалось выключить автозапуск: занято");
}

TEST_F(AutostartTest, CommandsAreReachedThroughTheBridge) {
  make_windows();
  // With windows made and the site origin set, the main window's page at that origin can reach the
  // commands by name through desktop.invoke.
  app->site = *parse_site_origin("https://tolm.example");
  auto set =
      desktop.invoke("main", "https://tolm.example/", "app_set_autostart", {{"enabled", true}});
  ASSERT_TRUE(set->wait());
  ASSERT_TRUE(set->ok()) << set->error();
  EXPECT_EQ(set->value(), Json(true));
  auto get = desktop.invoke("main", "https://tolm.example/", "app_get_autostart");
  ASSERT_TRUE(get->wait());
  EXPECT_EQ(get->value(), Json(true));
}

TEST_F(AutostartTest, WithoutAFacilityTheEntryReadsOffAndChangesFail) {
  // A new App with no AutostartState managed: the state reads as off, and enabling fails with the
  // usual prefix.
  app = std::make_unique<App>(desktop, runtime, clock);
  EXPECT_FALSE(is_autostart_enabled(*app));
  EXPECT_TRUE(set_autostart(*app, true).error().starts_with("Не удалось включить автозапуск: "));
}

}  // namespace
}  // namespace tolm::shell
