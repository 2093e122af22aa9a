// The launcher's commands as the pages reach them through the bridge, with the
// bodies and hooks of this build.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/store.hpp"
#include "launcher/launcher_state.hpp"
#include "launcher/login_ticket.hpp"
#include "shell/clients/launcher_commands.hpp"
#include "shell/wiring.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;
using test::ShellTest;

// Origin reported with every call made through call(); together with the "main" label it
// identifies the calling page.
constexpr const char* kSite = "https://tolm.example/";

class LauncherCommandsTest : public ShellTest {
 protected:
  // manage_states() runs before the store is opened; the store file sits in this test's temp
  // folder, so each test starts with its own file.
  LauncherCommandsTest() {
    manage_states();
    // If opening fails, the expectation records it and no store is managed, so later store-backed
    // commands fail.
    auto store = base::Store::open(temp.path() / "launcher.json");
    EXPECT_TRUE(store.has_value());
    if (store) app->states.manage(*store);
  }

  // Invokes a command through the desktop bridge as the "main" window and waits for its answer. A
  // failed wait is recorded under the command's name, but the responder is still returned so the
  // test can read ok() and error().
  std::shared_ptr<test::RecordingResponder> call(const std::string& name, Json args) {
    auto answer = desktop.invoke("main", kSite, name, std::move(args));
    EXPECT_TRUE(answer->wait()) << name;
    return answer;
  }

  launcher::LauncherState& state() { return app->states.get<launcher::LauncherState>(); }
};

// The expected JSON is built from the same state after both calls, through the shared snapshot
// helpers, so the command must answer exactly that snapshot; gameDir is null because no folder was
// ever set for main-client.
TEST_F(LauncherCommandsTest, StateCommandsReachTheirBodiesAndAnswerTheSnapshot) {
  auto paused = call("launcher_set_paused", {{"clientKey", "main-client"}, {"paused", true}});
  ASSERT_TRUE(paused->ok()) << paused->error();
  EXPECT_EQ(paused->value().at("clientKey"), "main-client");
  // Only the type is checked here; the full value is compared through the snapshot below.
  EXPECT_TRUE(paused->value().at("paused").is_boolean());

  auto read = call("launcher_get_state", {{"clientKey", "main-client"}});
  ASSERT_TRUE(read->ok()) << read->error();
  const Json expected =
      launcher::state_snapshot_to_json(launcher::build_state_snapshot(state(), "main-client"));
  EXPECT_EQ(read->value(), expected);
  EXPECT_TRUE(read->value().at("gameDir").is_null());
}

TEST_F(LauncherCommandsTest, AGameDirThatDoesNotExistIsRefusedWithItsText) {
  // The "absent" path under the temp folder is never created.
  auto answer = call("launcher_set_game_dir",
                     {{"clientKey", "main-client"}, {"dir", (temp.path() / "absent").string()}});
  EXPECT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), "Папка не существует");
}

TEST_F(LauncherCommandsTest, PlayWithABadTicketAnswersTheTicketError) {
  // The expected error comes from parse_login_ticket itself, so the test follows that function's
  // wording rather than copying it. The channel argument is an object keyed by the channel marker,
  // the form the bridge takes for a page channel.
  const auto expected = launcher::parse_login_ticket("%%%");
  ASSERT_FALSE(expected.has_value());
  auto answer = call(
      "launcher_play",
      {{"clientKey", "main-client"}, {"payload", "%%%"}, {"channel", {{"__TOLM_CHANNEL__", 3}}}});
  EXPECT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), expected.error());
  EXPECT_TRUE(answer->error().starts_with("Тикет входа")) << answer->error();
  // Nothing started: the client is still idle and untouched.
  EXPECT_TRUE(answer->messages().empty());
  EXPECT_EQ(launcher::build_state_snapshot(state(), "main-client").game_dir, std::nullopt);
}

TEST_F(LauncherCommandsTest, IdentityIsAnsweredWithoutKeyMaterialAndRestoredAtStartUp) {
  auto answer = call("launcher_get_identity", Json::object());
  ASSERT_TRUE(answer->ok()) << answer->error();
  const Json view = answer->value();
  ASSERT_TRUE(view.is_object());
  // The view holds exactly these two keys and nothing else.
  EXPECT_EQ(view.size(), 2u);
  const std::string id = view.at("installationId").get<std::string>();
  const std::string public_key = view.at("publicKey").get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(public_key.size(), 44u);

  // The stored record keeps the seed protected, never in clear.
  const auto stored = app->store().get("identity");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("installation_id"), id);
  const std::string dump = base::dump_json(*stored);
  // The stored dump must not contain the public key's text.
  EXPECT_EQ(dump.find(public_key), std::string::npos);

  // A later start restores the same identity through the start-up hook, with
  // the same protector.
  auto services = default_shell_services();
  ASSERT_TRUE(services.restore_identity_slot);
  // The later app shares the context, and with it the protector, and the very same Store instance,
  // but gets a fresh LauncherState. The identity it answers can therefore only come from the
  // restore hook.
  App later(desktop, runtime, clock);
  later.context = app->context;
  later.states.manage(std::make_shared<launcher::LauncherState>());
  later.states.manage(app->states.shared<base::Store>());
  ASSERT_TRUE(services.restore_identity_slot(later, *stored));
  // Called directly as a function with NoArgs, bypassing the bridge.
  auto again = launcher_get_identity_command(later, CallContext{"main"}, NoArgs{});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, view);
}

TEST_F(LauncherCommandsTest, SettingsOfAClientWithoutFolderAreRefused) {
  // No folder was set for main-client, so the settings are refused; only a non-empty error text is
  // required.
  auto answer = call("launcher_get_settings", {{"clientKey", "main-client"}});
  EXPECT_FALSE(answer->ok());
  EXPECT_FALSE(answer->error().empty());
}

}  // namespace
}  // namespace tolm::shell
