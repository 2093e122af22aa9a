/*
 * Checks how launcher clients are saved to and restored from a base::Store value under
 * kClientsStoreKey. read_persisted accepts or rejects the whole value, and load_persisted_clients
 * adds only clients that have a game folder. save_persisted_clients writes only clients with a
 * folder, both to the store and to its file, and it must not regress under concurrent callers.
 * Separate tests cover set_pending_game_dir, which keeps only a real game folder given exactly,
 * and read_pending_game_dir, which returns only string values.
 */
#include "launcher/persisted_clients.hpp"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

// Calls value() on the parse result, so every literal passed here is expected to be valid JSON.
base::Json json(std::string_view text) {
  return base::parse_json_strict(text).value();
}

struct ReadCase {
  std::string value;
  // Expected keys are listed in the order the test reads them back from state.clients.
  std::vector<std::string> restored;  // keys restored into an empty state
};

// Readable values may carry unknown keys and null URLs. A client whose game_dir is null or absent
// is skipped without making the value unreadable; in the last case only "c" is restored.
TEST(LoadPersistedClients, AcceptedFormsRestoreClientsWithAFolder) {
  const std::vector<ReadCase> cases = {
      {"{}", {}},
      {R"({"clients":{}})", {}},
      {R"({"other":[1],"clients":{"a":{"game_dir":"/a"}}})", {"a"}},
      {R"({"clients":{"a":{"game_dir":"/a","client_url":null,"configs_url":null,)"
       R"("needs_config_repatch":true,"extra":{"x":1}}}})",
       {"a"}},
      {R"({"clients":{"a":{"game_dir":null,"client_url":"https://c"},"b":{},"c":{"game_dir":"/c"}}})",
       {"c"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(read_persisted(json(c.value)).has_value()) << c.value;
    LauncherState state;
    load_persisted_clients(state, json(c.value));
    std::vector<std::string> keys;
    for (const auto& [key, runtime] : state.clients) keys.push_back(key);
    EXPECT_EQ(keys, c.restored) << c.value;
  }
}

// A single wrong type anywhere rejects the whole value. In the last case the valid "good" client
// is not restored either, because "bad" has a numeric client_url.
TEST(LoadPersistedClients, AnyWrongTypeMakesTheWholeValueUnreadable) {
  const std::vector<std::string> cases = {
      "null",
      "[]",
      R"("clients")",
      R"({"clients":null})",
      R"({"clients":[]})",
      R"({"clients":{"a":[]}})",
      R"({"clients":{"a":null}})",
      R"({"clients":{"a":{"game_dir":1}}})",
      R"({"clients":{"a":{"game_dir":"/a","client_url":false}}})",
      R"({"clients":{"a":{"game_dir":"/a","configs_url":{}}}})",
      R"({"clients":{"a":{"game_dir":"/a","needs_config_repatch":null}}})",
      R"({"clients":{"a":{"game_dir":"/a","needs_config_repatch":"true"}}})",
      R"({"clients":{"a":{"game_dir":"/a","needs_config_repatch":1}}})",
      R"({"clients":{"good":{"game_dir":"/g"},"bad":{"game_dir":"/b","client_url":7}}})",
  };
  for (const auto& value : cases) {
    EXPECT_FALSE(read_persisted(json(value)).has_value()) << value;
    LauncherState state;
    load_persisted_clients(state, json(value));
    EXPECT_TRUE(state.clients.empty()) << value;
  }
}

// The persisted "existing" entry names a folder, but the record already in memory wins. Its
// game_dir stays empty and its phase stays kChecking.
TEST(LoadPersistedClients, RestoresFieldsAndLeavesExistingRecordsAlone) {
  LauncherState state;
  set_client_phase(state, "existing", ClientPhase::kChecking, std::nullopt);
  load_persisted_clients(state, json(R"({"clients":{
      "only_dir":{"game_dir":"/games/one"},
      "full":{"game_dir":"/games/two","client_url":"https://c","configs_url":"https://k",
              "needs_config_repatch":true},
      "existing":{"game_dir":"/games/three"}}})"));

  const auto& only_dir = state.clients.at("only_dir");
  EXPECT_EQ(only_dir.game_dir, std::filesystem::path("/games/one"));
  EXPECT_FALSE(only_dir.client_url.has_value());
  EXPECT_FALSE(only_dir.configs_url.has_value());
  EXPECT_FALSE(only_dir.needs_config_repatch);
  // A client restored with only a folder reports phase "ready", a null error and paused false.
  EXPECT_EQ(
      base::dump_json(state_snapshot_to_json(build_state_snapshot(state, "only_dir"))),
      R"({"clientKey":"only_dir","phase":"ready","gameDir":"/games/one","error":null,"paused":false})");

  const auto& full = state.clients.at("full");
  EXPECT_EQ(full.client_url, "https://c");
  EXPECT_EQ(full.configs_url, "https://k");
  EXPECT_TRUE(full.needs_config_repatch);
  EXPECT_EQ(full.phase, ClientPhase::kReady);
  EXPECT_EQ(full.running_count, 0u);

  EXPECT_FALSE(state.clients.at("existing").game_dir.has_value());
  EXPECT_EQ(state.clients.at("existing").phase, ClientPhase::kChecking);
}

// stored() reads the value from the open store, while stored_on_disk() reopens the file, so
// comparing them shows whether the write reached disk.
class SavePersistedClients : public ::testing::Test {
 protected:
  void SetUp() override { store_ = base::Store::open(path_).value(); }
  std::string stored() { return base::dump_json(store_->get(kClientsStoreKey).value()); }
  std::string stored_on_disk() {
    return base::dump_json(base::Store::open(path_).value()->get(kClientsStoreKey).value());
  }

  test::TempDir dir_;
  // Declared after dir_ because it is initialised from it; members are initialised in declaration
  // order.
  std::filesystem::path path_ = dir_ / "launcher.json";
  std::shared_ptr<base::Store> store_;
  LauncherState state_;
};

// Phase and error are runtime-only and are not written. "a" has a URL but no folder, so it is left
// out. Every written client has all four keys, with client_url null when unset.
TEST_F(SavePersistedClients, WritesOnlyClientsWithAFolderWithAllFourKeys) {
  auto& with_dir = client_entry_or_default(state_.clients, "b");
  with_dir.game_dir = "/игры/b";
  with_dir.configs_url = "https://k";
  with_dir.needs_config_repatch = true;
  with_dir.phase = ClientPhase::kError;
  with_dir.error = "not persisted";
  client_entry_or_default(state_.clients, "a").client_url = "https://no-folder";

  save_persisted_clients(state_, *store_);
  const std::string expected =
      R"({"clients":{"b":{"game_dir":"/игры/b","client_url":null,"configs_url":"https://k","needs_config_repatch":true}}})";
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(stored_on_disk(), expected);
}

// A full field set survives save, reopening the file and loading into a fresh LauncherState.
TEST_F(SavePersistedClients, RoundTripsThroughTheStoreFile) {
  auto& runtime = client_entry_or_default(state_.clients, "main");
  runtime.game_dir = "/games/tolm";
  runtime.client_url = "https://cdn";
  runtime.configs_url = "https://cfg";
  runtime.needs_config_repatch = true;
  save_persisted_clients(state_, *store_);

  LauncherState restarted;
  load_persisted_clients(restarted,
                         base::Store::open(path_).value()->get(kClientsStoreKey).value());
  const auto& restored = restarted.clients.at("main");
  EXPECT_EQ(restored.game_dir, runtime.game_dir);
  EXPECT_EQ(restored.client_url, runtime.client_url);
  EXPECT_EQ(restored.configs_url, runtime.configs_url);
  EXPECT_TRUE(restored.needs_config_repatch);
}

// Loading skips "gone" because it has no folder, so the following save drops it and writes
// defaults for the missing fields of "kept". The second value is unreadable, restores nothing, and
// the save then writes an empty clients object.
TEST_F(SavePersistedClients, StoredClientsWithoutAFolderAndUnreadableValuesGoAtTheNextSave) {
  store_->set(kClientsStoreKey,
              json(R"({"clients":{"gone":{"client_url":"https://c"},"kept":{"game_dir":"/k"}}})"));
  load_persisted_clients(state_, store_->get(kClientsStoreKey).value());
  save_persisted_clients(state_, *store_);
  EXPECT_EQ(
      stored(),
      R"({"clients":{"kept":{"game_dir":"/k","client_url":null,"configs_url":null,"needs_config_repatch":false}}})");

  LauncherState empty;
  store_->set(kClientsStoreKey, json(R"({"clients":{"x":{"needs_config_repatch":null}}})"));
  load_persisted_clients(empty, store_->get(kClientsStoreKey).value());
  save_persisted_clients(empty, *store_);
  EXPECT_EQ(stored(), R"({"clients":{}})");
}

TEST_F(SavePersistedClients, AFailedSaveIsDroppedAndTheValueStaysInTheStore) {
  auto folder = dir_ / "store";
  std::filesystem::create_directories(folder);
  auto store = base::Store::open(folder / "launcher.json").value();
  // Replacing the folder with a file makes any write of launcher.json inside it fail.
  std::filesystem::remove_all(folder);
  test::write_file(folder, "a file where the folder was");

  client_entry_or_default(state_.clients, "k").game_dir = "/g";
  save_persisted_clients(state_, *store);
  // The save returns normally and the in-memory value is still updated despite the failed file
  // write.
  EXPECT_TRUE(store->get(kClientsStoreKey).has_value());
}

// Each thread raises its own client's round and saves. The store value must
// never go back to an older copy, which an observer checks all along; at the
// end it holds every client's last round. The store's file cannot be written
// here, so the saves fail fast and the copies race each other closely.
TEST_F(SavePersistedClients, ConcurrentSavesNeverPutAnOlderCopyInTheStore) {
  auto folder = dir_ / "store";
  std::filesystem::create_directories(folder);
  auto store = base::Store::open(folder / "launcher.json").value();
  std::filesystem::remove_all(folder);
  test::write_file(folder, "a file where the folder was");

  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  // Counts writers still running, so the observer loop below knows when to stop.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &store, &running] {
      const std::string key = "client" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        {
          // The state's map is changed under clients_mutex, and the save runs only after this lock
          // is released.
          std::lock_guard lock(state_.clients_mutex);
          auto& runtime = client_entry_or_default(state_.clients, key);
          runtime.game_dir = "/games/" + key;
          // The round number is stored as client_url so the observer can read it back.
          runtime.client_url = std::to_string(round);
        }
        save_persisted_clients(state_, *store);
      }
      --running;
    });
  }
  std::map<std::string, int> seen;
  int went_back = 0;
  while (running > 0) {
    auto value = store->get(kClientsStoreKey);
    // The key may be absent before the first save completes.
    if (!value) continue;
    for (const auto& [key, client] : (*value)["clients"].items()) {
      int round = std::stoi(client["client_url"].get<std::string>());
      // seen[key] starts at 0 for a new key; any round lower than the highest already seen counts
      // as going back.
      if (round < seen[key]) ++went_back;
      seen[key] = std::max(seen[key], round);
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(went_back, 0);

  Persisted expected;
  for (int t = 0; t < kThreads; ++t) {
    const std::string key = "client" + std::to_string(t);
    // Each client ends at round kRounds - 1 = 499, with configs_url unset and repatch false.
    expected.clients[key] = {"/games/" + key, std::to_string(kRounds - 1), std::nullopt, false};
  }
  EXPECT_EQ(base::dump_json(store->get(kClientsStoreKey).value()),
            base::dump_json(persisted_to_json(expected)));
}

// The file gets the newest copy too, though it is written outside the lock.
TEST_F(SavePersistedClients, ConcurrentSavesLeaveTheNewestCopyInTheFile) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string key = "client" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        {
          std::lock_guard lock(state_.clients_mutex);
          auto& runtime = client_entry_or_default(state_.clients, key);
          runtime.game_dir = "/games/" + key;
          runtime.client_url = "https://cdn/" + std::to_string(round);
        }
        save_persisted_clients(state_, *store_);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Here the file is writable, so after all threads join the file must match the store exactly.
  EXPECT_EQ(stored_on_disk(), stored());
  EXPECT_NE(stored().find("https://cdn/" + std::to_string(kRounds - 1)), std::string::npos);
}

// A game folder needs gui/gui.rfs and etc/etc.rfs as regular files. "half" lacks etc, and "fake"
// has etc.rfs as a directory. The text is not trimmed, so blank text, a path with a leading space,
// or a nonexistent path all leave pending_game_dir unset.
TEST(SetPendingGameDir, KeepsOnlyAGameFolderGivenExactly) {
  test::TempDir dir;
  auto game = dir / "game";
  test::write_file(game / "gui" / "gui.rfs", "g");
  test::write_file(game / "etc" / "etc.rfs", "e");
  auto half = dir / "half";
  test::write_file(half / "gui" / "gui.rfs", "g");
  auto fake = dir / "fake";
  test::write_file(fake / "gui" / "gui.rfs", "g");
  std::filesystem::create_directories(fake / "etc" / "etc.rfs");  // a folder, not a file

  const std::vector<std::optional<std::string>> ignored = {
      std::nullopt,        std::string(), std::string(" \t\n"),    std::string("\u3000"),
      half.string(),       fake.string(), (dir / "none").string(),
      " " + game.string(),  // tested exactly as passed
  };
  for (const auto& text : ignored) {
    LauncherState state;
    set_pending_game_dir(state, text);
    EXPECT_FALSE(state.pending_game_dir.has_value()) << text.value_or("<none>");
  }

  // An invalid text never clears a folder set earlier; it is only ignored.
  LauncherState state;
  set_pending_game_dir(state, half.string());
  set_pending_game_dir(state, game.string());
  EXPECT_EQ(state.pending_game_dir, game);
  set_pending_game_dir(state, " ");
  EXPECT_EQ(state.pending_game_dir, game) << "an ignored text keeps the folder set before";
}

// Missing, numeric and null values all give nullopt. A string is returned unchanged, spaces
// included, with no folder check.
TEST(ReadPendingGameDir, OnlyAStringCounts) {
  test::TempDir dir;
  auto store = base::Store::open(dir / "launcher.json").value();
  EXPECT_EQ(read_pending_game_dir(*store), std::nullopt);
  store->set(kPendingGameDirStoreKey, 42);
  EXPECT_EQ(read_pending_game_dir(*store), std::nullopt);
  store->set(kPendingGameDirStoreKey, nullptr);
  EXPECT_EQ(read_pending_game_dir(*store), std::nullopt);
  store->set(kPendingGameDirStoreKey, "  /games/old ");
  EXPECT_EQ(read_pending_game_dir(*store), "  /games/old ");
}

}  // namespace
}  // namespace tolm::launcher
