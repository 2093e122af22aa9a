/*
 * Tests the rich-presence activity builder and the PresenceController. The controller keeps a
 * stack of server texts pushed and popped by clients, and a worker thread that, on each wake,
 * sends the whole activity through a connector. RecordingConnector captures those sends
 * in-process. PeerPresenceTest drives the real discord IPC connector against a FakeIpcPeer
 * listening in temp/run, and checks both the frames the peer saw and the log lines. A pass reads
 * the stack when it runs, not when it is woken, so the tests wait for each pass before changing
 * the stack again.
 */
#include "shell/clients/presence.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "shell_fixture.hpp"
#include "support/fake_ipc_peer.hpp"

namespace tolm::shell {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Used both as the URL in details_url, large_url and buttons and, without its scheme, inside the
// details text.
constexpr const char* kOrigin = "https://tolm.example";

// dump_json keeps key order, so the whole string pins the order of fields. The start time passes
// into timestamps.start unchanged, and an empty stack gives the launcher text.
TEST(PresenceActivity, HoldsTheFieldsInTheirOrder) {
  EXPECT_EQ(
      base::dump_json(presence_activity({}, 1700000000, kOrigin)),
      R"({"name":"Tolm Project","details":"В лаунчере · tolm.example",)"
      R"("details_url":"https://tolm.example","timestamps":{"start":1700000000},)"
      R"("assets":{"large_image":"logo","large_text":"Tolm Project",)"
      R"("large_url":"https://tolm.example"},"buttons":[{"label":"Играть",)"
      R"("url":"https://tolm.example"},{"label":"tolm.example","url":"https://tolm.example"}]})");
  // With two servers pushed, the last one is shown.
  EXPECT_EQ(presence_activity({"EU-1", "RU-2"}, 5, kOrigin)["details"],
            "Сервер RU-2 · tolm.example");
}

// The limit counts code points, not bytes. Only the server text is cut, ending in an ellipsis, so
// the prefix and the origin suffix stay whole.
TEST(PresenceDetails, AnOverLongServerIsCutSoTheDetailsFit) {
  const std::string server(300, 'x');
  const std::string details = presence_details({server}, "tolm.example");
  EXPECT_EQ(base::count_code_points(details), kDetailsMaxLength);
  EXPECT_TRUE(details.starts_with("Сервер xxx"));
  EXPECT_TRUE(details.ends_with("x… · tolm.example")) << details;
  // Two-byte Cyrillic in the server text still yields exactly the limit in code points.
  const std::string cyrillic = presence_details({std::string(200, 'a') + "ж"}, "h");
  EXPECT_EQ(base::count_code_points(cyrillic), kDetailsMaxLength);
  // An invalid byte in the server name must not make the details invalid UTF-8.
  EXPECT_TRUE(base::is_valid_utf8(presence_details({"bad \xff name"}, "h")));
  // "Сервер " and " · tolm.example" leave room for 106 code points.
  EXPECT_EQ(presence_details({std::string(106, 'y')}, "tolm.example"),
            "Сервер " + std::string(106, 'y') + " · tolm.example");
  // One over the room: 107 y's are cut to 105 plus the ellipsis, again 106 code points.
  EXPECT_EQ(presence_details({std::string(107, 'y')}, "tolm.example"),
            "Сервер " + std::string(105, 'y') + "… · tolm.example");
}

// Before any controller starts, the free functions are no-ops: push returns no entry, pops are
// ignored, and the snapshot has an empty stack but a start time already set.
TEST(PresenceBeforeInit, PushAndPopDoNothing) {
  EXPECT_EQ(presence_push("EU-1"), std::nullopt);
  presence_pop(std::nullopt);
  presence_pop(1);
  const auto snapshot = presence_snapshot();
  EXPECT_TRUE(snapshot.texts.empty());
  EXPECT_GT(snapshot.start_time, 1600000000);
}

// A chat client that always accepts, recording the details it was sent.
class RecordingConnector final : public platform::RichPresenceConnector {
 public:
  // set_activity is called on the worker thread while the test reads the owner's vectors, hence
  // the owner's mutex.
  class Client final : public platform::RichPresenceClient {
   public:
    explicit Client(RecordingConnector& owner) : owner_(owner) {}
    // Records the details, the start timestamp and the pid of each activity sent.
    Status set_activity(const Json& activity, std::int64_t pid) override {
      std::lock_guard lock(owner_.mutex);
      owner_.details.push_back(activity["details"].get<std::string>());
      owner_.starts.push_back(activity["timestamps"]["start"].get<std::int64_t>());
      owner_.pid = pid;
      return {};
    }
    void close() override {}

   private:
    RecordingConnector& owner_;
  };

  // Counts connections; the first test expects one, so the worker reuses its client across passes.
  Result<std::unique_ptr<platform::RichPresenceClient>> connect() override {
    std::lock_guard lock(mutex);
    ++connects;
    return std::make_unique<Client>(*this);
  }

  std::mutex mutex;
  std::vector<std::string> details;
  std::vector<std::int64_t> starts;
  std::int64_t pid = 0;
  int connects = 0;
};

class PresenceTest : public test::ShellTest {
 protected:
  // The log must be open so that wait_for_log can read the controller's lines.
  PresenceTest() { open_log(); }

  // The 20 ms retry interval keeps reconnect tests short, and pid 4242 is later checked to reach
  // set_activity. start returns a result, checked before it is dereferenced.
  std::shared_ptr<PresenceController> start(std::shared_ptr<platform::RichPresenceConnector> c) {
    PresenceSettings settings;
    settings.site_origin = kOrigin;
    settings.connector = std::move(c);
    settings.retry_interval = 20ms;
    settings.pid = 4242;
    auto controller = PresenceController::start(std::move(settings));
    EXPECT_TRUE(controller);
    return *controller;
  }

  // Closes the channel and waits for the worker, so everything sent is handled.
  void finish(PresenceController& controller) {
    controller.close();
    // Bounded so that a hung worker fails the test instead of blocking it.
    ASSERT_TRUE(controller.wait_worker_done(10s));
  }

  // Waits for `count` lines equal to `line`, or starting with it when `prefix`.
  bool wait_for_log(const std::string& line, int count = 1, bool prefix = false) {
    // Polls up to 1000 times at 10 ms, about ten seconds. On failure the first 20 log lines go to
    // stderr for diagnosis.
    for (int i = 0; i < 1000; ++i) {
      const auto lines = log_messages();
      const auto matches = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return prefix ? l.starts_with(line) : l == line;
      });
      if (matches >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    const auto lines = log_messages();
    for (std::size_t i = 0; i < lines.size() && i < 20; ++i)
      std::cerr << "  log: " << lines[i] << "\n";
    return false;
  }
};

// Checks that each wake, and only a wake, sends exactly one full activity.
TEST_F(PresenceTest, EachWakeSendsTheWholeActivityOnce) {
  auto connector = std::make_shared<RecordingConnector>();
  auto controller = start(connector);
  // Each pass reads the stack when it runs: wait for it before the next change.
  std::size_t passes = 0;
  // passes is the number of sends expected so far. The lambda polls, for up to about five seconds,
  // until the connector has recorded that many.
  const auto pass = [&] {
    ++passes;
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(connector->mutex);
        if (connector->details.size() >= passes) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no pass " << passes;
  };
  // The worker sends once at start with no wake needed.
  pass();              // at start
  controller->wake();  // what init_presence sends
  pass();
  // Texts blank after trimming, the non-breaking space included, give no entry and wake nothing;
  // the final list has no pass for them.
  EXPECT_EQ(controller->push(" \t "), std::nullopt);
  EXPECT_EQ(controller->push("\u00a0"), std::nullopt);
  // Surrounding spaces are trimmed: the stack holds "EU-1".
  const auto eu = controller->push("  EU-1 ");
  ASSERT_TRUE(eu);
  pass();
  const auto ru = controller->push("RU-2");
  ASSERT_TRUE(ru);
  pass();
  EXPECT_EQ(controller->snapshot().texts, (std::vector<std::string>{"EU-1", "RU-2"}));
  // The first client ends: its own entry goes, the second client's stays.
  controller->pop(eu);
  // Pop removes by entry, not from the top, so RU-2 remains.
  EXPECT_EQ(controller->snapshot().texts, std::vector<std::string>{"RU-2"});
  pass();
  // Popping an entry already gone changes nothing but still wakes, so RU-2 is sent again.
  controller->pop(eu);  // already gone: only a wake
  pass();
  controller->pop(ru);
  pass();
  // finish closes and joins, so this last wake's pass is recorded: the second trailing launcher
  // text.
  controller->pop(std::nullopt);  // no entry: only a wake
  finish(*controller);

  const std::string launcher = "В лаунчере · tolm.example";
  // Blank pushes woke nothing: exactly one pass per wake.
  EXPECT_EQ(connector->details,
            (std::vector<std::string>{launcher, launcher, "Сервер EU-1 · tolm.example",
                                      "Сервер RU-2 · tolm.example", "Сервер RU-2 · tolm.example",
                                      "Сервер RU-2 · tolm.example", launcher, launcher}));
  EXPECT_EQ(connector->connects, 1);
  EXPECT_EQ(connector->pid, 4242);
  // The elapsed time counts from the controller's start.
  for (const auto start : connector->starts) EXPECT_EQ(start, controller->start_time());
}

// Runs the real discord IPC connector against a fake peer in temp/run.
class PeerPresenceTest : public PresenceTest {
 protected:
  // The socket folder is the runtime folder the fixture exports. The 5 s I/O timeout bounds each
  // exchange with the peer.
  std::shared_ptr<PresenceController> start_on_peer() {
    platform::DiscordIpcOptions options;
    options.client_id = std::string(kDiscordApplicationId);
    options.folder = temp.path() / "run";
    options.io_timeout = 5s;
    return start(platform::make_discord_ipc_connector(std::move(options)));
  }

  static std::vector<std::string> details_of(const test::FakeIpcPeer& peer) {
    std::vector<std::string> out;
    for (const auto& command : peer.activities()) {
      out.push_back(command["args"]["activity"]["details"].get<std::string>());
    }
    return out;
  }

  // Frames with op 1 carry commands such as SET_ACTIVITY; op 0 is the handshake.
  static std::function<bool(const std::vector<test::IpcFrame>&)> activities(std::size_t n) {
    return [n](const std::vector<test::IpcFrame>& frames) {
      std::size_t count = 0;
      for (const auto& frame : frames) count += frame.op == 1;
      return count >= n;
    };
  }
};

TEST_F(PeerPresenceTest, HandshakeActivityUpdateAndClear) {
  test::FakeIpcPeer peer(temp.path() / "run");
  auto controller = start_on_peer();
  ASSERT_TRUE(peer.wait_until(activities(1)));
  const auto frames = peer.frames();
  // The handshake comes first: version 1 and the application id.
  EXPECT_EQ(frames[0].op, 0u);
  EXPECT_EQ(frames[0].body, Json({{"v", 1}, {"client_id", std::string(kDiscordApplicationId)}}));
  const auto first = peer.activities().at(0);
  EXPECT_EQ(first["args"]["pid"], 4242);
  // The first activity equals the builder's output for an empty stack at the controller's start
  // time.
  EXPECT_EQ(first["args"]["activity"], presence_activity({}, controller->start_time(), kOrigin));

  const auto entry = controller->push("EU-1");
  ASSERT_TRUE(peer.wait_until(activities(2)));
  controller->pop(entry);
  ASSERT_TRUE(peer.wait_until(activities(3)));
  EXPECT_EQ(details_of(peer),
            (std::vector<std::string>{"В лаунчере · tolm.example", "Сервер EU-1 · tolm.example",
                                      "В лаунчере · tolm.example"}));
  EXPECT_TRUE(wait_for_log("[INFO] discord presence: подключено"));
  EXPECT_TRUE(wait_for_log("[INFO] discord presence: activity ok (Сервер EU-1 · tolm.example)"));
  // Both updates went over the one connection.
  EXPECT_EQ(peer.connections(), 1);
  finish(*controller);
}

TEST_F(PeerPresenceTest, ReconnectsAfterThePeerWentAway) {
  auto peer = std::make_unique<test::FakeIpcPeer>(temp.path() / "run");
  auto controller = start_on_peer();
  ASSERT_TRUE(peer->wait_until(activities(1)));
  // Destroying the peer closes its socket; the controller notices nothing until it next writes.
  peer.reset();  // the chat client quits

  // Nothing is noticed until the next wake; that pass fails and drops the client.
  const auto entry = controller->push("EU-1");
  ASSERT_TRUE(entry);
  // The system's text: the peer's end is closed, or the pipe broke.
  ASSERT_TRUE(wait_for_log("[WARN] discord presence: set_activity: ", 1, true));
  // The pass that failed drops the client; the reconnect attempt then finds no socket.
  ASSERT_TRUE(wait_for_log("[WARN] discord presence: connect: нет сокета discord-ipc в " +
                           (temp.path() / "run").string()));

  // The chat client comes back: the worker connects on its own and sends the stack.
  test::FakeIpcPeer back(temp.path() / "run");
  // The worker retries each 20 ms interval and, once connected, sends the current stack top first.
  ASSERT_TRUE(back.wait_until(activities(1)));
  EXPECT_EQ(details_of(back).at(0), "Сервер EU-1 · tolm.example");
  // The second connect line shows a fresh connection rather than a reused one.
  EXPECT_TRUE(wait_for_log("[INFO] discord presence: подключено", 2));
  finish(*controller);
}

// The peer answers each activity with an error. The controller logs it, drops the connection and
// reconnects on the retry interval, so accepting later succeeds on a new connection.
TEST_F(PeerPresenceTest, ARefusedActivityDropsTheConnectionAndTriesAgain) {
  test::FakeIpcPeer peer(temp.path() / "run");
  peer.reject_activities("child \"details\" fails");
  auto controller = start_on_peer();
  ASSERT_TRUE(wait_for_log("[WARN] discord presence: set_activity: child \"details\" fails"));
  ASSERT_TRUE(peer.wait_until([](const auto&) { return true; }));
  peer.accept_activities();
  ASSERT_TRUE(wait_for_log("[INFO] discord presence: activity ok (В лаунчере · tolm.example)"));
  // At least one reconnect followed the refusal.
  EXPECT_GE(peer.connections(), 2);
  finish(*controller);
}

// No peer ever listens: every pass fails to connect, and the controller stays usable.
TEST_F(PeerPresenceTest, WithoutTheChatClientEachPassLogsAndNothingBreaks) {
  // Every pass's warning is written here, so that the passes can be counted.
  base::set_warning_repeat_interval(std::chrono::seconds(0));
  // Restores the default even when an ASSERT returns early from the test.
  struct Restore {
    ~Restore() { base::set_warning_repeat_interval(base::kWarningRepeatInterval); }
  } restore;
  auto controller = start_on_peer();
  const std::string warning = "[WARN] discord presence: connect: нет сокета discord-ipc в " +
                              (temp.path() / "run").string();
  // At start, then once per retry interval.
  ASSERT_TRUE(wait_for_log(warning, 3));
  // Pushing still yields an entry while disconnected.
  EXPECT_EQ(controller->push("EU-1").has_value(), true);
  finish(*controller);
}

}  // namespace
}  // namespace tolm::shell
