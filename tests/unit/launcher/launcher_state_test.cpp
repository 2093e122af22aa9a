/*
 * Tests the per-client state kept in LauncherState: the snapshot a page reads, the game folder
 * lookup, phases and errors, URLs remembered in the store, and the control block that pause,
 * cancel and the download gate share. Records are created only by the calls that write, such as
 * set_client_phase, client_entry_or_default and remember_client_urls; reads of an unknown key
 * answer defaults and leave the map alone. A run takes the client lock from lock_client_run and
 * hands it to start_client_run, which lets it go when the client has no folder.
 */
#include "launcher/launcher_state.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

using namespace std::chrono_literals;

// One row of the snapshot table: the record to set up and the exact JSON expected from it.
struct SnapshotCase {
  std::string name;
  std::string key;
  std::optional<std::string> game_dir;
  ClientPhase phase;
  std::optional<std::string> error;
  bool paused;
  std::string json;
};

TEST(StateSnapshot, JsonByteForByte) {
  // A ready client without a folder reads as no-dir. Keys and folders are escaped in the JSON, and
  // a folder byte that is not UTF-8 becomes U+FFFD.
  const std::vector<SnapshotCase> cases = {
      {"derived with folder", "main", "/games/tolm", ClientPhase::kReady, std::nullopt, false,
       R"({"clientKey":"main","phase":"ready","gameDir":"/games/tolm","error":null,"paused":false})"},
      {"derived without folder", "main", std::nullopt, ClientPhase::kReady, std::nullopt, false,
       R"({"clientKey":"main","phase":"no-dir","gameDir":null,"error":null,"paused":false})"},
      {"checking and paused", "main", "/g", ClientPhase::kChecking, std::nullopt, true,
       R"({"clientKey":"main","phase":"checking","gameDir":"/g","error":null,"paused":true})"},
      {"playing", "main", "/g", ClientPhase::kPlaying, std::nullopt, false,
       R"({"clientKey":"main","phase":"playing","gameDir":"/g","error":null,"paused":false})"},
      {"error without folder", "main", std::nullopt, ClientPhase::kError, "Чтение /g: нет доступа",
       false,
       R"({"clientKey":"main","phase":"error","gameDir":null,"error":"Чтение /g: нет доступа","paused":false})"},
      {"escaped key and folder", "Клиент \"A\"\n", "/игры/\"x\"", ClientPhase::kReady, std::nullopt,
       false,
       R"({"clientKey":"Клиент \"A\"\n","phase":"ready","gameDir":"/игры/\"x\"","error":null,"paused":false})"},
      {"folder not UTF-8", "k", "/g/\xFF", ClientPhase::kReady, std::nullopt, false,
       R"({"clientKey":"k","phase":"ready","gameDir":"/g/�","error":null,"paused":false})"},
  };
  for (const auto& c : cases) {
    LauncherState state;
    {
      // The reference into the map is used only inside this block, before the snapshot reads the
      // state.
      auto& record = client_entry_or_default(state.clients, c.key);
      if (c.game_dir) record.game_dir = std::filesystem::path(*c.game_dir);
      record.phase = c.phase;
      record.error = c.error;
      record.control->paused = c.paused;
    }
    EXPECT_EQ(base::dump_json(state_snapshot_to_json(build_state_snapshot(state, c.key))), c.json)
        << c.name;
  }
}

// Keys are compared exactly, with no case folding or trimming, and reading a missing key adds
// nothing, so the map still holds only a.
TEST(StateSnapshot, UnknownKeyReadsAsNoDirAndCreatesNoRecord) {
  LauncherState state;
  set_client_phase(state, "a", ClientPhase::kError, "x");  // keys are exact: "A" is another client
  EXPECT_EQ(base::dump_json(state_snapshot_to_json(build_state_snapshot(state, "A"))),
            R"({"clientKey":"A","phase":"no-dir","gameDir":null,"error":null,"paused":false})");
  EXPECT_EQ(base::dump_json(state_snapshot_to_json(build_state_snapshot(state, " a"))),
            R"({"clientKey":" a","phase":"no-dir","gameDir":null,"error":null,"paused":false})");
  EXPECT_EQ(state.clients.size(), 1u);
}

// A missing record and a record without a folder give the same text, and the lookup creates no
// record, leaving two.
TEST(ClientGameDir, AnswersTheFolderOrTheNoFolderText) {
  LauncherState state;
  set_client_phase(state, "no folder", ClientPhase::kReady, std::nullopt);
  client_entry_or_default(state.clients, "with folder").game_dir = "/g";

  EXPECT_EQ(client_game_dir(state, "unknown").error(), "Папка с игрой не выбрана");
  EXPECT_EQ(client_game_dir(state, "no folder").error(), "Папка с игрой не выбрана");
  EXPECT_EQ(client_game_dir(state, "with folder").value(), std::filesystem::path("/g"));
  EXPECT_EQ(state.clients.size(), 2u);
}

// Passing nullopt clears the earlier error instead of keeping it.
TEST(SetClientPhase, CreatesTheRecordAndReplacesTheError) {
  LauncherState state;
  set_client_phase(state, "k", ClientPhase::kError, "сбой");
  EXPECT_EQ(build_state_snapshot(state, "k").error, "сбой");
  set_client_phase(state, "k", ClientPhase::kChecking, std::nullopt);
  auto snapshot = build_state_snapshot(state, "k");
  EXPECT_EQ(snapshot.phase, ClientPhase::kChecking);
  EXPECT_FALSE(snapshot.error.has_value());
}

class RememberClientUrls : public ::testing::Test {
 protected:
  void SetUp() override { store_ = base::Store::open(dir_ / "launcher.json").value(); }

  // Reopens the file from disk, so it shows only what was saved, not what the open store holds in
  // memory; nullopt means no clients key was ever saved.
  std::optional<std::string> stored_clients() {
    auto value = base::Store::open(dir_ / "launcher.json").value()->get("clients");
    if (!value) return std::nullopt;
    return base::dump_json(*value);
  }

  test::TempDir dir_;
  std::shared_ptr<base::Store> store_;
  LauncherState state_;
};

TEST_F(RememberClientUrls, ReplacesOnlyNonEmptyValuesAndSavesWhenSomethingChanged) {
  client_entry_or_default(state_.clients, "k").game_dir = "/g";

  // Both nullopt and an empty string leave a URL as it was, so neither call changes anything and
  // nothing is written.
  remember_client_urls(state_, *store_, "k", std::nullopt, "");
  remember_client_urls(state_, *store_, "k", "", std::nullopt);
  EXPECT_EQ(stored_clients(), std::nullopt) << "nothing replaced, nothing saved";

  // Only configs_url changes; the saved record shows every field, with client_url still null and
  // the spaces kept.
  remember_client_urls(state_, *store_, "k", "", " https://cfg ");
  EXPECT_EQ(
      stored_clients(),
      R"({"clients":{"k":{"game_dir":"/g","client_url":null,"configs_url":" https://cfg ","needs_config_repatch":false}}})");

  remember_client_urls(state_, *store_, "k", " ", std::nullopt);  // blank is not empty
  EXPECT_EQ(state_.clients.at("k").client_url, " ");
  EXPECT_EQ(state_.clients.at("k").configs_url, " https://cfg ");
}

// The record is made even when both URLs are absent.
TEST_F(RememberClientUrls, CreatesTheRecordEvenWhenNothingIsGiven) {
  remember_client_urls(state_, *store_, "new", std::nullopt, std::nullopt);
  EXPECT_TRUE(state_.clients.contains("new"));
}

// Runs the gate on its own thread.
std::future<Status> gate_in_thread(std::shared_ptr<files::RunControl> control) {
  // The lambda holds its own shared_ptr, so the block lives as long as the waiting thread needs
  // it.
  return std::async(std::launch::async, [control] { return files::wait_download_gate(*control); });
}

// For an unknown key client_control hands out a new block that is stored nowhere, so set_paused
// cannot reach it and the gate lets it through. Once a record exists, the record's own block is
// returned instead.
TEST(ClientControl, UnknownKeyGetsAFreshBlockNothingReaches) {
  LauncherState state;
  auto control = client_control(state, "k");
  set_paused(state, "k", true);
  EXPECT_FALSE(control->paused);
  EXPECT_TRUE(state.clients.empty());
  EXPECT_TRUE(files::wait_download_gate(*control).has_value());

  set_client_phase(state, "k", ClientPhase::kReady, std::nullopt);
  EXPECT_NE(client_control(state, "k"), control);
  EXPECT_EQ(client_control(state, "k"), state.clients.at("k").control);
}

TEST(SetPaused, PausesAndResumesTheRecordsBlock) {
  LauncherState state;
  set_client_phase(state, "k", ClientPhase::kChecking, std::nullopt);
  set_paused(state, "k", true);
  EXPECT_TRUE(build_state_snapshot(state, "k").paused);

  // The gate blocks while the client is paused; unpausing must wake it with success within five
  // seconds.
  auto waiter = gate_in_thread(client_control(state, "k"));
  set_paused(state, "k", false);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get().has_value());
  EXPECT_FALSE(build_state_snapshot(state, "k").paused);
}

TEST(CancelClientRun, OldBlockStaysCancelledAndTheRecordGetsAFreshOne) {
  LauncherState state;
  set_client_phase(state, "k", ClientPhase::kChecking, std::nullopt);
  set_paused(state, "k", true);
  auto running = client_control(state, "k");
  auto waiter = gate_in_thread(running);
  {
    // cancel_client_run works on the record itself, so the caller holds clients_mutex around the
    // call.
    std::lock_guard lock(state.clients_mutex);
    cancel_client_run(state.clients.at("k"));
  }
  // The waiter on the old block wakes with the cancel error, and any later wait on that block
  // fails the same way.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get().error(), "Операция отменена");
  EXPECT_EQ(files::wait_download_gate(*running).error(), "Операция отменена");

  // The record now holds a new block, neither paused nor cancelled, so the next run starts clean.
  EXPECT_FALSE(build_state_snapshot(state, "k").paused);
  auto next = client_control(state, "k");
  EXPECT_NE(next, running);
  EXPECT_FALSE(next->cancelled);
  EXPECT_TRUE(files::wait_download_gate(*next).has_value());
}

TEST(StartClientRun, ReadsTheFolderAndTheBlockOrLetsTheLockGoWithoutAFolder) {
  LauncherState state;
  set_client_phase(state, "no folder", ClientPhase::kReady, std::nullopt);
  client_entry_or_default(state.clients, "with folder").game_dir = "/g";
  const auto channel = std::make_shared<test::RecordingChannel>();
  {
    // The run holds the client lock while it is in scope; this block ends it before the loop takes
    // locks again.
    const auto run = start_client_run(state, "with folder", lock_client_run(state, "with folder"),
                                      channel, base::real_clock());
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->key, "with folder");
    // The run refers to the record in the map, not to a copy.
    EXPECT_EQ(&run->record, find_client(state, "with folder"));
    EXPECT_EQ(run->game_dir, std::filesystem::path("/g"));
    EXPECT_EQ(run->control, client_control(state, "with folder"));
    // Progress sent through the run's reporter reaches the channel given to start_client_run.
    files::send_progress(run->reporter.channel, "Проверка файлов клиента…", std::nullopt,
                         std::nullopt);
    EXPECT_EQ(channel->texts(), std::vector<std::string>{"Проверка файлов клиента…"});
  }
  for (const std::string key : {"no folder", "unknown"}) {
    SCOPED_TRACE(key);
    const auto run =
        start_client_run(state, key, lock_client_run(state, key), channel, base::real_clock());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Папка с игрой не выбрана");
    // The next check or play of the client does not wait.
    auto next =
        std::async(std::launch::async, [&state, &key] { (void)lock_client_run(state, key); });
    // Had the failed start kept the lock, this second lock_client_run would still be waiting when
    // the bound ran out.
    EXPECT_EQ(next.wait_for(60s), std::future_status::ready);
  }
  // Neither the failed starts nor the locks taken on unknown added a record.
  EXPECT_EQ(state.clients.size(), 2u);
}

}  // namespace
}  // namespace tolm::launcher
