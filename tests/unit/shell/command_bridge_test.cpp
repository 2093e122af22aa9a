/*
 * Tests the command bridge by calling each program command through the fake desktop with a window
 * label, a page URL and a top-frame flag. The tests check name matching, permission by label and
 * origin, argument reading with its exact error texts, and dispatch to a body. The fixture fills
 * every body slot with a lambda that bumps the atomic `runs` and answers its own command name. A
 * reply therefore shows which body ran, and `runs` shows whether any body ran at all. Some bodies
 * also record their arguments, the caller's label, their thread or channel traffic for later
 * checks. `call` blocks on the responder, while tests of large calls drain posted work through
 * `settle`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "shell/bridge/command_args.hpp"
#include "shell/bridge/command_bridge.hpp"
#include "shell/clients/launcher_commands.hpp"
#include "shell/log_commands.hpp"
#include "shell/tray/autostart.hpp"
#include "shell/tray/notifications.hpp"
#include "shell/windows/external_links.hpp"
#include "shell/windows/game_windows.hpp"
#include "shell/windows/windows.hpp"
#include "shell/wiring.hpp"
#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;
using test::ShellTest;

// Origins the permission test accepts for the main window and the splash window; `call` uses kSite
// unless a test passes another.
constexpr const char* kSite = "https://tolm.example/";
constexpr const char* kSplashPage = "tolm://localhost/index.html";

// Builds the object form the bridge reads as a channel argument. Channel messages come back tagged
// with this id, which is why the channel test expects 7.
Json channel(std::uint64_t id) {
  return Json::object({{"__TOLM_CHANNEL__", id}});
}

// Arguments every command accepts.
Json valid_args(std::string_view name) {
  // Built once, on first use. serverId 4294967295 is the largest u32 and must be accepted; the
  // argument test shows that 4294967296 and -1 are refused.
  static const std::map<std::string_view, Json> table = {
      {"notify", {{"title", "t"}}},
      {"client_log", {{"level", "warn"}, {"message", "m"}}},
      {"open_game_window", {{"slug", "chess"}}},
      {"open_external_url", {{"url", "https://x.example"}}},
      {"open_external_form", {{"url", "https://x.example"}, {"data", Json::object()}}},
      {"app_set_autostart", {{"enabled", true}}},
      {"launcher_get_state", {{"clientKey", "a"}}},
      {"launcher_set_paused", {{"clientKey", "a"}, {"paused", true}}},
      {"launcher_set_game_dir", {{"clientKey", "a"}, {"dir", "/g"}}},
      {"launcher_pick_game_dir", {{"clientKey", "a"}}},
      {"launcher_check_files", {{"clientKey", "a"}, {"channel", channel(7)}}},
      {"launcher_play", {{"clientKey", "a"}, {"payload", "p"}, {"channel", channel(7)}}},
      {"launcher_get_settings", {{"clientKey", "a"}}},
      {"launcher_save_settings", {{"clientKey", "a"}, {"values", {{"k", "v"}}}}},
      {"launcher_create_launch_envelope",
       {{"clientKey", "a"},
        {"serverId", 4294967295u},
        {"challenge", "c"},
        {"sealPublicKey", "s"},
        {"keyId", "k"}}},
  };
  // Any command without an entry gets an empty object. The all-commands test relies on an empty
  // object being valid for every such command.
  const auto it = table.find(name);
  return it == table.end() ? Json::object() : it->second;
}

// Every body answers its own command name and counts its runs.
class BridgeTest : public ShellTest {
 protected:
  BridgeTest() {
    // Registers the fixture's shell states before the command table is built and before any call.
    manage_states();
    // A generic body factory. The inner lambda's `auto` argument type lets one factory fill slots
    // whose argument types differ. Each body counts a run and answers its own name, which the
    // all-commands test compares against.
    auto name_of = [this](const char* name) {
      return [this, name](App&, const CallContext&, const auto&) -> Answer {
        ++runs;
        return Json(name);
      };
    };
    auto& c = bodies;
    // Keeps the parsed arguments so the optional-arguments test can see how null and absent keys
    // were read.
    c.notify = [this](App&, const CallContext&, const NotifyArgs& a) -> Answer {
      ++runs;
      notify_args = a;
      return Json("notify");
    };
    // Appends under the mutex so `logged_now` can copy the list while other calls may still be in
    // flight; the list keeps the order in which the bodies ran.
    c.client_log = [this](App&, const CallContext&, const ClientLogArgs& a) -> Answer {
      ++runs;
      std::lock_guard lock(mutex);
      logged.push_back(a.message);
      return Json("client_log");
    };
    c.show_splash = name_of("show_splash");
    // Stores the optional `force` as read, so an absent key, a null value and an explicit true can
    // be told apart.
    c.hide_splash = [this](App&, const CallContext&, const HideSplashArgs& a) -> Answer {
      ++runs;
      force = a.force;
      return Json("hide_splash");
    };
    c.reload_main = name_of("reload_main");
    c.shell_is_foreground = name_of("shell_is_foreground");
    // Records the caller's window label, showing that the body receives the calling window and not
    // a fixed one.
    c.open_game_window = [this](App&, const CallContext& caller,
                                const OpenGameWindowArgs&) -> Answer {
      ++runs;
      caller_label = caller.label;
      return Json("open_game_window");
    };
    c.open_external_url = name_of("open_external_url");
    c.open_external_form = name_of("open_external_form");
    c.shell_get_pending_update = name_of("shell_get_pending_update");
    c.shell_dismiss_update = name_of("shell_dismiss_update");
    c.shell_install_update = name_of("shell_install_update");
    c.app_get_autostart = name_of("app_get_autostart");
    c.app_set_autostart = name_of("app_set_autostart");
    c.launcher_open_log_dir = name_of("launcher_open_log_dir");
    c.launcher_get_state = name_of("launcher_get_state");
    c.launcher_set_paused = name_of("launcher_set_paused");
    c.launcher_set_game_dir = name_of("launcher_set_game_dir");
    c.launcher_pick_game_dir = name_of("launcher_pick_game_dir");
    // Sends two progress messages on the caller's channel before answering. The channel test
    // expects both to arrive in order, with a null percent kept as null.
    c.launcher_check_files = [this](App&, const CallContext&, const CheckFilesArgs& a) -> Answer {
      ++runs;
      EXPECT_TRUE(a.channel.send(Json{{"text", "one"}, {"percent", 10}}));
      EXPECT_TRUE(a.channel.send(Json{{"text", "two"}, {"percent", nullptr}}));
      return Json("launcher_check_files");
    };
    c.launcher_play = name_of("launcher_play");
    c.launcher_get_settings = name_of("launcher_get_settings");
    c.launcher_save_settings = name_of("launcher_save_settings");
    // Records the thread the body ran on, so the blocking-body test can compare it with the test's
    // own thread.
    c.launcher_get_identity = [this](App&, const CallContext&, const NoArgs&) -> Answer {
      ++runs;
      body_thread = std::this_thread::get_id();
      return Json("launcher_get_identity");
    };
    c.launcher_create_launch_envelope = name_of("launcher_create_launch_envelope");
    // The table is built from `bodies` as they are at this point. The missing-body test clears a
    // slot and then builds the table again.
    app->commands = make_command_table(bodies);
  }

  // Invokes a command and waits for its answer; a failed wait is reported together with the
  // command name. The defaults model the main window's top frame on the site.
  std::shared_ptr<test::RecordingResponder> call(const std::string& name, Json args,
                                                 std::string label = "main",
                                                 std::string url = kSite, bool top = true) {
    auto answer = desktop.invoke(label, url, name, std::move(args), top);
    EXPECT_TRUE(answer->wait()) << name;
    return answer;
  }

  // Runs the work the bridge posted to the event loop until the call is
  // settled.
  bool settle(test::RecordingResponder& answer) {
    // The 30-second limit makes a stuck call fail the test instead of hanging it. Draining about
    // once a millisecond runs the posted work on this thread.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answer.settled() && std::chrono::steady_clock::now() < until) {
      desktop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return answer.settled();
  }
  std::vector<std::string> logged_now() {
    // Returns a copy taken under the lock, so the caller never reads the list while a body is
    // appending to it.
    std::lock_guard lock(mutex);
    return logged;
  }

  ProgramBodies bodies;
  // Atomic because some bodies run on a thread other than the test's.
  std::atomic<int> runs{0};
  std::mutex mutex;
  std::vector<std::string> logged;  // the messages of client_log, in the order run
  std::optional<NotifyArgs> notify_args;
  // Stays empty when the body received no value, which the optional-arguments test separates from
  // false.
  std::optional<bool> force;
  std::string caller_label;
  std::thread::id body_thread;
};

TEST_F(BridgeTest, EveryCommandOfTheTableReachesItsBody) {
  // The table holds 25 commands. Each one, given valid arguments, must reach its own body exactly
  // once, so `runs` ends at 25.
  ASSERT_EQ(program_commands().size(), 25u);
  for (const auto& info : program_commands()) {
    const std::string name(info.name);
    auto answer = call(name, valid_args(name));
    EXPECT_TRUE(answer->ok()) << name << ": " << answer->error();
    EXPECT_EQ(answer->value(), Json(name));
  }
  EXPECT_EQ(runs, 25);
}

TEST_F(BridgeTest, TaskCommandsAreTheSevenOfTheTable) {
  std::vector<std::string> tasks;
  for (const auto& info : program_commands()) {
    // A task command is any command whose Runs is not inline_. The list is compared in table
    // order.
    if (info.runs != Runs::inline_) tasks.emplace_back(info.name);
  }
  EXPECT_EQ(tasks,
            (std::vector<std::string>{"hide_splash", "open_game_window", "shell_install_update",
                                      "launcher_check_files", "launcher_play",
                                      "launcher_get_identity", "launcher_create_launch_envelope"}));
}

struct ArgumentCase {
  std::string command;
  Json args;
  std::string error;
};

TEST_F(BridgeTest, ArgumentErrorsAreAnsweredBeforeTheBodyRuns) {
  // Each expected text names the offending key and the command, then gives a reason: a missing
  // key, a wrong type, or an integer out of range. 2147483648 is one past the i32 maximum, and
  // 4294967296 is one past the u32 maximum. When notify gets id "x" and no title, the reported
  // error is about title. The short envelope case has no sealPublicKey or keyId, yet its serverId
  // error is the one reported.
  const std::vector<ArgumentCase> cases = {
      {"launcher_get_state", Json::object(),
       "invalid args `clientKey` for command `launcher_get_state`: command launcher_get_state "
       "missing required key clientKey"},
      {"notify",
       {{"title", "t"}, {"id", 1.5}},
       "invalid args `id` for command `notify`: invalid type: floating point `1.5`, expected i32"},
      {"notify",
       {{"title", "t"}, {"id", 2147483648LL}},
       "invalid args `id` for command `notify`: invalid value: integer `2147483648`, expected i32"},
      {"notify",
       {{"id", "x"}},
       "invalid args `title` for command `notify`: command notify missing required key title"},
      {"hide_splash",
       {{"force", "yes"}},
       "invalid args `force` for command `hide_splash`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"launcher_create_launch_envelope",
       {{"clientKey", "a"},
        {"serverId", -1},
        {"challenge", "c"},
        {"sealPublicKey", "s"},
        {"keyId", "k"}},
       "invalid args `serverId` for command `launcher_create_launch_envelope`: invalid value: "
       "integer `-1`, expected u32"},
      {"launcher_create_launch_envelope",
       {{"clientKey", "a"}, {"serverId", 4294967296LL}, {"challenge", "c"}},
       "invalid args `serverId` for command `launcher_create_launch_envelope`: invalid value: "
       "integer `4294967296`, expected u32"},
      {"launcher_save_settings",
       {{"clientKey", "a"}, {"values", {{"k", 5}}}},
       "invalid args `values` for command `launcher_save_settings`: invalid type: integer `5`, "
       "expected a string"},
      {"client_log",
       {{"level", nullptr}, {"message", "m"}},
       "invalid args `level` for command `client_log`: invalid type: null, expected a string"},
      {"app_set_autostart",
       {{"enabled", 1}},
       "invalid args `enabled` for command `app_set_autostart`: invalid type: integer `1`, "
       "expected a boolean"},
      {"launcher_play",
       {{"clientKey", "a"}, {"payload", "p"}},
       "invalid args `channel` for command `launcher_play`: command launcher_play missing "
       "required key channel"},
      {"launcher_check_files",
       {{"clientKey", "a"}, {"channel", "x"}},
       "invalid args `channel` for command `launcher_check_files`: invalid type: string \"x\", "
       "expected a channel"},
      {"open_external_form",
       {{"url", "u"}, {"data", Json::array()}},
       "invalid args `data` for command `open_external_form`: invalid type: sequence, expected a "
       "map"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer->ok()) << c.command;
    EXPECT_EQ(answer->error(), c.error);
  }
  // No case may reach a body, so arguments are fully checked before dispatch.
  EXPECT_EQ(runs, 0);
}

TEST_F(BridgeTest, OptionalArgumentsAbsentOrNullGiveNone) {
  // A null value for an optional key reads as no value, the same as leaving the key out.
  EXPECT_TRUE(call("notify", {{"title", "t"}, {"id", nullptr}, {"payload", nullptr}})->ok());
  ASSERT_TRUE(notify_args);
  EXPECT_FALSE(notify_args->id);
  EXPECT_FALSE(notify_args->payload);
  // -2147483648 is the i32 minimum and is accepted; a payload may be any JSON value, here an
  // array.
  EXPECT_TRUE(call("notify", {{"title", "t"}, {"id", -2147483648LL}, {"payload", {1, 2}}})->ok());
  EXPECT_EQ(notify_args->id, -2147483648LL);
  EXPECT_EQ(notify_args->payload, Json({1, 2}));
  EXPECT_TRUE(call("hide_splash", Json::object())->ok());
  EXPECT_FALSE(force);
  EXPECT_TRUE(call("hide_splash", {{"force", nullptr}})->ok());
  EXPECT_FALSE(force);
  EXPECT_TRUE(call("hide_splash", {{"force", true}})->ok());
  EXPECT_EQ(force, true);
}

TEST_F(BridgeTest, NamesAreMatchedExactly) {
  // A framework command that is not one of this build's is unknown too.
  for (const std::string name :
       {"Notify", "notify ", "", "launcher_", "plugin:window|set_title", "plugin:window|Title"}) {
    auto answer = call(name, valid_args("notify"));
    EXPECT_EQ(answer->error(), "Command " + name + " not found");
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(BridgeTest, PermissionsDecideByFrameLabelAndOrigin) {
  struct Case {
    std::string label, url;
    bool top;
    bool allowed;
  };
  // client_log is allowed for main from the site, from its https subdomains and from local dev
  // servers, and for splash from its own page. It is refused over plain http to the site, from
  // another host, for any other label, and from any frame that is not the top one.
  const std::vector<Case> cases = {
      {"main", kSite, true, true},
      {"main", "https://a.tolm.example/x", true, true},
      {"main", "http://127.0.0.1:5173/", true, true},
      {"main", "http://localhost:1/", true, true},
      {"splash", kSplashPage, true, true},
      {"main", kSite, false, false},  // a frame inside the page
      {"main", "http://tolm.example/", true, false},
      {"main", "https://evil.example/", true, false},
      {"game-chess", kSite, true, false},
      {"other", kSite, true, false},
  };
  for (const auto& c : cases) {
    auto answer = call("client_log", valid_args("client_log"), c.label, c.url, c.top);
    if (c.allowed) {
      EXPECT_TRUE(answer->ok()) << c.label << " " << c.url;
    } else {
      EXPECT_EQ(answer->error(), "Command client_log not allowed by ACL")
          << c.label << " " << c.url;
    }
  }
  // A frame is refused whatever the name.
  EXPECT_EQ(call("no_such", Json::object(), "main", kSite, false)->error(),
            "Command no_such not allowed by ACL");
}

TEST_F(BridgeTest, OpenGameWindowFromTheSplashReachesTheBodyWithTheCaller) {
  auto answer = call("open_game_window", valid_args("open_game_window"), "splash", kSplashPage);
  EXPECT_TRUE(answer->ok());
  EXPECT_EQ(caller_label, "splash");
}

TEST_F(BridgeTest, ACommandWithoutBodyAnswersThatItIsNotAvailable) {
  // Clearing the slot and rebuilding leaves the name known. The answer is therefore "not
  // available" rather than "not found", and only after the arguments have been read.
  bodies.launcher_play = nullptr;
  app->commands = make_command_table(bodies);
  EXPECT_EQ(call("launcher_play", valid_args("launcher_play"))->error(),
            "Команда launcher_play недоступна в этой сборке");
  // Its arguments are still read first.
  EXPECT_EQ(call("launcher_play", Json::object())->error(),
            "invalid args `clientKey` for command `launcher_play`: command launcher_play missing "
            "required key clientKey");
}

TEST_F(BridgeTest, ChannelMessagesArriveBeforeTheAnswer) {
  auto answer = call("launcher_check_files", valid_args("launcher_check_files"));
  EXPECT_TRUE(answer->ok());
  // The responder keeps channel messages as pairs of channel id and message value.
  const auto messages = answer->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].first, 7u);
  EXPECT_EQ(base::dump_json(messages[0].second), R"({"text":"one","percent":10})");
  EXPECT_EQ(base::dump_json(messages[1].second), R"({"text":"two","percent":null})");
}

// A large call's arguments are read off the event loop, after its command and
// caller are checked; the window's later calls wait for it, other windows'
// do not.
TEST_F(BridgeTest, ALargeCallIsReadOffTheEventLoopAndItsWindowsLaterCallsWaitForIt) {
  // Pads the message with 1 << 20 = 1048576 'x' characters to make a call large; a pad of 10 keeps
  // it small.
  const auto log_args = [](const std::string& message, std::size_t pad) {
    return base::dump_json(
        Json{{"level", "warn"}, {"message", message}, {"pad", std::string(pad, 'x')}});
  };
  // invoke_text passes the raw JSON text, so reading the arguments is left to the bridge.
  auto large = desktop.invoke_text("main", kSite, "client_log", log_args("large", 1 << 20));
  auto small = desktop.invoke_text("main", kSite, "client_log", log_args("small", 10));
  auto other = desktop.invoke_text("splash", kSplashPage, "client_log", log_args("other", 10));
  // The splash's call ran at once; main's small one waits behind the large.
  EXPECT_TRUE(other->settled());
  EXPECT_FALSE(small->settled());
  // The small call settles only after the large one; draining until then also completes the large
  // call.
  ASSERT_TRUE(settle(*small));
  EXPECT_TRUE(large->ok()) << large->error();
  EXPECT_TRUE(small->ok()) << small->error();
  // The splash call ran first, then main's two calls in the order they were sent.
  EXPECT_EQ(logged_now(), (std::vector<std::string>{"other", "large", "small"}));

  // Arguments that cannot be read are refused, large or small; those of a
  // call the permissions refuse are never read.
  const std::string broken = "{\"level\":" + std::string(1 << 20, '[');
  auto unread = desktop.invoke_text("main", kSite, "client_log", broken);
  ASSERT_TRUE(settle(*unread));
  EXPECT_EQ(unread->error(), "Вызов не прочитан: слишком глубокая вложенность");
  auto refused = desktop.invoke_text("game-chess", kSite, "client_log", broken);
  // Refused without being drained, because permissions are checked before the large text is read.
  EXPECT_TRUE(refused->settled());
  EXPECT_EQ(refused->error(), "Command client_log not allowed by ACL");
  // Only other, large and small reached the body; neither broken call did.
  EXPECT_EQ(runs, 3);
}

// A command that is a function of its arguments runs where a call comes, when
// small, and off the event loop when large: a path as long as a call may be
// is joined, and its answer made, while the other windows go on.
TEST_F(BridgeTest, AnswersMadeFromLargeArgumentsAreMadeOffTheEventLoop) {
  // 2 << 20 = 2097152 characters, large enough to be joined off the event loop.
  const std::string path(2 << 20, 'x');
  auto small = desktop.invoke("main", kSite, "plugin:path|join", Json{{"paths", {"a", "b"}}});
  ASSERT_TRUE(small->settled());
  EXPECT_EQ(small->value(), Json("a/b"));
  // The small join is answered on the test's own thread, while the large one is answered
  // elsewhere.
  EXPECT_EQ(small->thread(), std::this_thread::get_id());
  auto large = desktop.invoke_text("main", kSite, "plugin:path|join",
                                   base::dump_json(Json{{"paths", {path, "b"}}}));
  ASSERT_TRUE(settle(*large));
  EXPECT_EQ(large->value(), Json(path + "/b"));
  EXPECT_NE(large->thread(), std::this_thread::get_id());
}

TEST_F(BridgeTest, BlockingBodiesRunOffTheCallingThread) {
  auto answer = call("launcher_get_identity", Json::object());
  EXPECT_TRUE(answer->ok());
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST(ArgReaderTest, DescribesValuesAsAJsonReaderDoes) {
  // These descriptions are the fragments that appear in the argument error texts, for example
  // "integer `5`" and "sequence".
  EXPECT_EQ(describe_json_value(Json(nullptr)), "null");
  EXPECT_EQ(describe_json_value(Json(true)), "boolean `true`");
  EXPECT_EQ(describe_json_value(Json(-3)), "integer `-3`");
  EXPECT_EQ(describe_json_value(Json(2.5)), "floating point `2.5`");
  EXPECT_EQ(describe_json_value(Json("a\"b")), "string \"a\\\"b\"");
  EXPECT_EQ(describe_json_value(Json::array()), "sequence");
  EXPECT_EQ(describe_json_value(Json::object()), "map");
}

}  // namespace
}  // namespace tolm::shell
