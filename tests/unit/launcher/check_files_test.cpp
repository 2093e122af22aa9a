// The file check of one client over a loopback content server: the ways out
// with their phase, error, repatch flag, store, log and progress; pause,
// resume and cancel in the middle of a download; two checks of one client.
#include "launcher/check_files.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "launcher/client_commands.hpp"
#include "launcher/persisted_clients.hpp"
#include "support/content_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::ContentServer;

// The client key every check uses unless a test passes another; SetUp gives this client the game
// folder.
constexpr const char* kKey = "main";
// Path of the slow file, used both as its key on the server and as its place under the game
// folder.
constexpr const char* kBig = "data/big.bin";

// The fixed seed makes every call with the same size return the same bytes, so the returned copy
// can be compared with what was downloaded; each byte is the low byte of one 64-bit draw.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 generator(42);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// Each reading is a second after the previous one, so every throttled
// progress message goes out; sleeps return at once.
class SteppingClock final : public base::Clock {
 public:
  // The mutex and the mutable field let this const reading advance the time while the check's
  // threads and the test read it at once; the first reading is one hour plus one second.
  steady_time now() const override {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::seconds(1);
    return now_;
  }
  system_time system_now() const override { return std::chrono::system_clock::now(); }
  // The wait predicate is never called and true is returned, so nothing that waits on this clock
  // ever blocks.
  bool sleep_for(duration, const std::function<bool()>&) override { return true; }

 private:
  mutable std::mutex mutex_;
  mutable steady_time now_{std::chrono::hours(1)};
};

class CheckFilesTest : public ::testing::Test {
 protected:
  // Logging goes into the temporary folder so log() can read it back. The record of kKey gets its
  // game folder before any check runs. The server holds a text file, a 2000-byte binary, an
  // archive and a patch archive.
  void SetUp() override {
    base::init_log(dir_ / "logs");
    store_ = base::Store::open(dir_ / "launcher.json").value();
    fs::create_directories(game_);
    {
      std::lock_guard lock(state_.clients_mutex);
      state_.clients[kKey].game_dir = game_;
    }
    server_.put("a.txt", "alpha\n");
    server_.put("data/b.bin", random_bytes(2000));
    // The first test finds this archive's x.txt under pack/ in the game folder.
    server_.put("pack.zip", test::zip_bytes({{"x.txt", "x"}}));
    // Served as listing_only, yet the first test still expects its docs/fix.txt in the game
    // folder.
    server_.put("patches/2-fix.zip", test::zip_bytes({{"docs/fix.txt", "patched"}}),
                ContentServer::Described::listing_only);
  }

  // Locks the client's run, starts it with the recording channel and the stepping clock, then
  // checks with the manual clock in options_. TOLM_TRY returns start_client_run's failure at once.
  // A second call for the same key is held before check_files_locked logs anything, as the
  // two-check test shows.
  Status check(const std::optional<std::string>& url, bool full = false,
               const std::string& key = kKey) {
    TOLM_TRY(run, start_client_run(state_, key, lock_client_run(state_, key), channel_,
                                   reporter_clock_));
    return check_files_locked(*run, state_, *store_, url, full, options_);
  }
  // The URL is captured by value so the thread owns its copy; the std::async future blocks in its
  // destructor, so the fixture outlives the thread.
  std::future<Status> check_async(const std::optional<std::string>& url) {
    return std::async(std::launch::async, [this, url] { return check(url); });
  }
  // A copy taken under the clients mutex, so later assertions read a stable record; at() throws
  // when the key has no record.
  ClientRecord runtime(const std::string& key = kKey) {
    std::lock_guard lock(state_.clients_mutex);
    return state_.clients.at(key);
  }
  // A fresh Store on the same file reads what reached the disk rather than the fixture's open
  // store.
  std::optional<base::Json> stored_clients() const {
    return base::Store::open(dir_ / "launcher.json").value()->get(kClientsStoreKey);
  }
  // Keeps each line that holds "[level] " and returns what follows the tag; for "INFO" a line "...
  // [INFO] check_files: x" yields "check_files: x".
  std::vector<std::string> log(std::string_view level) const {
    std::ifstream in(dir_ / "logs" / "launcher.log");
    const std::string tag = fmt::format("[{}] ", level);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (const auto at = line.find(tag); at != std::string::npos) {
        out.push_back(line.substr(at + tag.size()));
      }
    }
    return out;
  }
  // Counts whole-line matches only, so a line that merely starts with the text is not counted.
  std::size_t count_logged(std::string_view level, const std::string& line) const {
    const auto lines = log(level);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::string start_line() const {
    // The line a check logs first for kKey with the server's URL and full left false.
    return fmt::format("check_files: client_key={}, url={}, full=false", kKey, server_.url());
  }
  std::string game_file(const std::string& key) const {
    // Gives an empty string while the file is missing, which the polling loop in the cancel test
    // relies on.
    std::ifstream in(game_ / key, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Messages of written chunks of a download (the key's verification message
  // has the same text but no detail).
  std::size_t chunk_messages(const std::string& key) const {
    // The messages are copied once, then counted.
    const auto messages = channel_->messages();
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(),
        [&](const test::SentProgress& message) { return message.text == key && message.detail; }));
  }

  // A large file that trickles out (about 3 s), so that a check can be paused
  // or cancelled in the middle of its download; returns once it is under way.
  std::string slow_big_file() {
    // 2 MiB dripped at 16,384 bytes every 25 ms is 128 pieces, about 3.2 s.
    std::string big = random_bytes(2 * 1'048'576);
    server_.put(kBig, big);
    // The fault applies only to requests that carry the Range header "bytes=0-".
    server_.server().add_fault(
        ContentServer::file_path(kBig),
        test::Fault::drip(16'384, milliseconds(25)).only_for_range("bytes=0-"));
    return big;
  }
  void wait_until_downloading_big_file() {
    // First waits for the text announcing kBig's download, then for a message with kBig's text and
    // a detail.
    ASSERT_TRUE(channel_->wait_for_text(fmt::format("Загрузка {}", kBig)));
    ASSERT_TRUE(channel_->wait_for([](const test::SentProgress& message) {
      return message.text == kBig && message.detail;
    }));  // its first chunk is written
  }

  // Requests to the loopback server go direct, past any proxy set in the environment.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir_;
  // Members are built in declaration order, so dir_ exists before this line and game_ use it; a
  // cache placed through XDG_CACHE_HOME stays inside the temporary folder.
  test::ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_ / "cache").c_str()};
  fs::path game_ = dir_ / "game";
  std::shared_ptr<base::Store> store_;
  LauncherState state_;
  ContentServer server_;
  std::shared_ptr<test::RecordingChannel> channel_ = std::make_shared<test::RecordingChannel>();
  // Given to start_client_run for progress reports; clock_ below is the one the downloads use.
  SteppingClock reporter_clock_;
  base::ManualClock clock_;
  files::DownloadOptions options_{&clock_};
};

// The first check downloads everything and ends kReady with the repatch flag and URL both in
// memory and in the store. It logs one start line and one update line.
TEST_F(CheckFilesTest, AChangedFolderSetsTheRepatchFlagAndALaterUpToDateCheckKeepsIt) {
  ASSERT_TRUE(check(server_.url()));
  auto after = runtime();
  EXPECT_EQ(after.phase, ClientPhase::kReady);
  EXPECT_FALSE(after.error);
  EXPECT_TRUE(after.needs_config_repatch);
  EXPECT_EQ(after.client_url, server_.url());
  EXPECT_EQ(game_file("a.txt"), "alpha\n");
  EXPECT_EQ(game_file("pack/x.txt"), "x");
  EXPECT_EQ(game_file("docs/fix.txt"), "patched");
  const auto stored = stored_clients();
  ASSERT_TRUE(stored);
  const auto persisted = read_persisted(*stored);
  ASSERT_TRUE(persisted && persisted->clients.contains(kKey));
  EXPECT_TRUE(persisted->clients.at(kKey).needs_config_repatch);
  EXPECT_EQ(persisted->clients.at(kKey).client_url, server_.url());
  EXPECT_EQ(count_logged("INFO", start_line()), 1u);
  EXPECT_EQ(count_logged("INFO", "check_files: файлы обновлены (нужен репатч конфигов)"), 1u);
  EXPECT_EQ(channel_->messages().back().text, "Обновление клиента завершено");

  // The play flow's call: no URL, the stored one is used; an empty text is the
  // same and does not overwrite it.
  for (const std::optional<std::string>& url :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Cleared so file_requests() counts only this round; zero means nothing was downloaded again.
    server_.server().clear_requests();
    ASSERT_TRUE(check(url));
    EXPECT_EQ(server_.file_requests(), 0u);
    after = runtime();
    EXPECT_EQ(after.phase, ClientPhase::kReady);
    // The flag set by the first check survives a check that finds nothing to do.
    EXPECT_TRUE(after.needs_config_repatch);
    EXPECT_EQ(after.client_url, server_.url());
  }
  // Two lines, one for each round of the loop.
  EXPECT_EQ(count_logged("INFO", "check_files: файлы актуальны, обновление не требуется"), 2u);
  EXPECT_EQ(channel_->messages().back().text, "Файлы игры актуальны");
}

TEST_F(CheckFilesTest, WithoutAWebUrlTheCheckIsSkippedAndNothingChanges) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> given;
  };
  // Every case ends in the skip: a stored ftp URL with none given, a blank given URL, and neither.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/client", std::nullopt},
      {std::nullopt, "   "},
      {std::nullopt, std::nullopt},
  };
  const std::string skipped =
      fmt::format("check_files: client_key={}, проверка пропущена (URL не задан)", kKey);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    channel_->clear();
    // Set to kError each round so the assertions prove that a skip keeps the earlier phase and its
    // text.
    set_client_phase(state_, kKey, ClientPhase::kError, "earlier failure");
    {
      std::lock_guard lock(state_.clients_mutex);
      state_.clients[kKey].client_url = cases[i].stored;
    }
    ASSERT_TRUE(check(cases[i].given));
    const auto messages = channel_->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Проверка файлов пропущена (URL не задан)");
    EXPECT_EQ(messages[0].percent, 100.0f);
    EXPECT_EQ(runtime().phase, ClientPhase::kError);
    EXPECT_EQ(runtime().error, "earlier failure");
    // The log builds up across rounds, so round i finds i + 1 skip lines.
    EXPECT_EQ(count_logged("INFO", skipped), i + 1);
  }
  // Not one request across all three cases.
  EXPECT_TRUE(server_.server().requests().empty());
}

TEST_F(CheckFilesTest, AClientWithoutAFolderChangesNothing) {
  {
    std::lock_guard lock(state_.clients_mutex);
    // operator[] creates "other" with no game folder; the check refuses it before any message,
    // request or change to the record, which keeps kReady and no URL.
    state_.clients["other"];
  }
  auto result = check(server_.url(), false, "other");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Папка с игрой не выбрана");
  EXPECT_FALSE(runtime("other").client_url);
  EXPECT_EQ(runtime("other").phase, ClientPhase::kReady);
  EXPECT_TRUE(channel_->messages().empty());
  EXPECT_TRUE(server_.server().requests().empty());
}

// A 404 on the listing becomes the returned error, the record's error text with kError, and one
// ERROR line; the text names the server URL followed by "/".
TEST_F(CheckFilesTest, ARefusedListingPutsTheClientInErrorWithTheSyncsText) {
  server_.server().add_fault("/client/", test::Fault::status(404));
  auto result = check(server_.url());
  ASSERT_FALSE(result);
  const std::string text = fmt::format("Запрос {}/: HTTP 404 Not Found", server_.url());
  EXPECT_EQ(result.error(), text);
  EXPECT_EQ(runtime().phase, ClientPhase::kError);
  EXPECT_EQ(runtime().error, text);
  EXPECT_FALSE(runtime().needs_config_repatch);
  EXPECT_EQ(count_logged("ERROR", "check_files: ошибка: " + text), 1u);
}

TEST_F(CheckFilesTest, ACancelBeforeTheFirstQueuedFileClearsTheCheckingPhase) {
  // runtime() uses at(), so this throws unless SetUp's record exists for the control cancelled
  // below.
  runtime();  // the record exists
  {
    std::lock_guard lock(state_.clients_mutex);
    state_.clients.at(kKey).control->cancel();
  }
  // A cancel set before the check starts is seen before any file is requested; the phase goes back
  // to kReady with no error, unlike the failure above.
  auto result = check(server_.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_EQ(runtime().phase, ClientPhase::kReady);
  EXPECT_FALSE(runtime().error);
  EXPECT_FALSE(runtime().needs_config_repatch);
  EXPECT_EQ(count_logged("INFO", "check_files: Операция отменена"), 1u);
  EXPECT_EQ(server_.file_requests(), 0u);
}

TEST_F(CheckFilesTest, PauseHoldsTheDownloadInTheCheckingPhaseAndResumeFinishesIt) {
  const std::string big = slow_big_file();
  auto running = check_async(server_.url());
  wait_until_downloading_big_file();

  // While paused, the snapshot still reports kChecking and has paused set.
  set_paused(state_, kKey, true);
  const auto paused = build_state_snapshot(state_, kKey);
  EXPECT_EQ(paused.phase, ClientPhase::kChecking);
  EXPECT_TRUE(paused.paused);
  // The page is told of the pause (under the label of the file last heard
  // of); counted from there, however long it is held, it writes at most the
  // chunk it had in hand.
  EXPECT_TRUE(channel_->wait_for([](const test::SentProgress& message) {
    return message.detail && message.detail->ends_with("· пауза");
  }));
  // Counted after the pause message: without the pause, 400 ms would let the server drip about 16
  // more pieces.
  const std::size_t chunks_before = chunk_messages(kBig);
  EXPECT_EQ(running.wait_for(milliseconds(400)), std::future_status::timeout);
  EXPECT_LE(chunk_messages(kBig), chunks_before + 1);
  // Until complete, the file is not at its final path; the cancel test finds it under a
  // ".download" name.
  EXPECT_FALSE(fs::exists(game_ / kBig));

  set_paused(state_, kKey, false);
  ASSERT_TRUE(running.get());
  EXPECT_EQ(game_file(kBig), big);
  const auto done = build_state_snapshot(state_, kKey);
  EXPECT_EQ(done.phase, ClientPhase::kReady);
  EXPECT_FALSE(done.paused);
  EXPECT_EQ(channel_->messages().back().text, "Обновление клиента завершено");
  EXPECT_EQ(server_.requests_for(kBig), 1u);  // one request: its size is known
}

TEST_F(CheckFilesTest, ACancelInTheMiddleKeepsThePartialFileAndTheNextCheckFinishes) {
  struct Case {
    bool phase_changed_meanwhile;
    ClientPhase phase_after;
    std::optional<std::string> error_after;
  };
  // With the phase untouched, a cancel leaves kReady and no error; a kError phase set meanwhile is
  // kept along with its text.
  const std::vector<Case> cases = {
      {false, ClientPhase::kReady, std::nullopt},
      {true, ClientPhase::kError, "changed meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase_changed_meanwhile);
    // A fresh game folder each round, so the second case downloads everything again.
    fs::remove_all(game_);
    fs::create_directories(game_);
    server_.server().clear_requests();
    channel_->clear();
    const std::string big = slow_big_file();
    auto running = check_async(server_.url());
    wait_until_downloading_big_file();
    // a.txt is fetched beside the big file; the cancel comes once it is in place.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 5 ms for up to 60 s; game_file gives an empty string while a.txt is missing.
    while (game_file("a.txt") != "alpha\n" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }

    if (c.phase_changed_meanwhile)
      set_client_phase(state_, kKey, ClientPhase::kError, "changed meanwhile");
    {
      std::lock_guard lock(state_.clients_mutex);
      // cancel_client_run acts on the record itself, under the clients mutex.
      cancel_client_run(state_.clients.at(kKey));
    }
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Операция отменена");
    EXPECT_EQ(runtime().phase, c.phase_after);
    EXPECT_EQ(runtime().error, c.error_after);
    // The partial download stays beside the final path with a ".download" suffix.
    EXPECT_TRUE(fs::exists(game_ / (std::string(kBig) + ".download")));
    EXPECT_FALSE(fs::exists(game_ / kBig));
    EXPECT_EQ(game_file("a.txt"), "alpha\n");

    server_.server().clear_requests();
    ASSERT_TRUE(check(server_.url()));
    EXPECT_EQ(game_file(kBig), big);
    EXPECT_EQ(game_file("docs/fix.txt"), "patched");
    // a.txt, already in place, is not requested again, and the partial file is gone once the big
    // one is whole.
    EXPECT_EQ(server_.requests_for("a.txt"), 0u);
    EXPECT_EQ(runtime().phase, ClientPhase::kReady);
    EXPECT_FALSE(runtime().error);
    EXPECT_FALSE(fs::exists(game_ / (std::string(kBig) + ".download")));
  }
  // One cancel line for each case.
  EXPECT_EQ(count_logged("INFO", "check_files: Операция отменена"), 2u);
}

TEST_F(CheckFilesTest, ASecondCheckOfTheSameClientWaitsForTheFirst) {
  const std::string big = slow_big_file();
  auto first = check_async(server_.url());
  wait_until_downloading_big_file();
  // Paused, so the first check is still running when the second one starts.
  set_paused(state_, kKey, true);

  auto second = check_async(server_.url());
  // Held however long the first takes: nothing of it has run.
  EXPECT_EQ(second.wait_for(milliseconds(400)), std::future_status::timeout);
  // Only the first check's start line is logged, so the second has not reached check_files_locked.
  EXPECT_EQ(count_logged("INFO", start_line()), 1u);

  set_paused(state_, kKey, false);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(game_file(kBig), big);
  EXPECT_EQ(server_.requests_for(kBig), 1u);  // one request: its size is known
  // The second began after the first had ended, and found nothing to do.
  const auto lines = log("INFO");
  // Keeps only start lines and outcome lines, in log order, so the expected list shows the two
  // runs one after the other.
  std::vector<std::string> outcome;
  for (const auto& line : lines) {
    if (line == start_line() || line.starts_with("check_files: файлы")) outcome.push_back(line);
  }
  EXPECT_EQ(outcome, (std::vector<std::string>{
                         start_line(), "check_files: файлы обновлены (нужен репатч конфигов)",
                         start_line(), "check_files: файлы актуальны, обновление не требуется"}));
}

TEST_F(CheckFilesTest, ACheckAskedForAgainFollowsTheRunningOneThenAnswersItsOwn) {
  const std::string big = slow_big_file();
  // Both commands share these options, and with them the stepping clock.
  const files::DownloadOptions options{&reporter_clock_};
  auto first = std::async(std::launch::async, [&] {
    return check_files_command(state_, *store_, kKey, server_.url(), false, channel_,
                               platform::system_process_launcher(), options);
  });
  wait_until_downloading_big_file();
  set_paused(state_, kKey, true);
  // Declared before the guard, so it is destroyed after it. The guard is a null shared_ptr, whose
  // deleter still runs at scope exit, even after a failed ASSERT. So the first check is resumed
  // before this future's destructor waits.
  std::future<Result<ClientSnapshot>> second;
  // Whatever fails below, the first check is let go before anyone waits for it.
  const std::shared_ptr<void> resume(nullptr, [this](void*) { set_paused(state_, kKey, false); });

  // The page was reloaded and asks again.
  const auto again = std::make_shared<test::RecordingChannel>();
  // The second command gets its own channel, as a reloaded page would.
  second = std::async(std::launch::async, [&] {
    return check_files_command(state_, *store_, kKey, server_.url(), false, again,
                               platform::system_process_launcher(), options);
  });
  // At once: where the running check stands, though it is paused.
  ASSERT_TRUE(again->wait_for([](const test::SentProgress&) { return true; }));
  // The second command is still waiting on the first.
  EXPECT_EQ(second.wait_for(milliseconds(200)), std::future_status::timeout);
  set_paused(state_, kKey, false);

  ASSERT_TRUE(first.get());
  auto answered = second.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->phase, ClientPhase::kReady);
  EXPECT_EQ(game_file(kBig), big);

  // The first check's messages from where it stood to its end, as its own page
  // got them, then the second's own.
  const auto seen = again->texts();
  const auto first_texts = channel_->texts();
  // The first completion text on the second channel is the last one forwarded from the first
  // check.
  const auto own = std::find(seen.begin(), seen.end(), "Обновление клиента завершено");
  ASSERT_NE(own, seen.end());
  const std::vector<std::string> forwarded(seen.begin(), own + 1);
  ASSERT_LE(forwarded.size(), first_texts.size());
  // Compared from the end, so forwarded must equal the last forwarded.size() texts of the first
  // channel; if the first got [A, B, C, D] and the second [C, D, own], then C and D match.
  EXPECT_TRUE(std::equal(forwarded.rbegin(), forwarded.rend(), first_texts.rbegin()));
  // The second check's own answer comes last: nothing was left to update.
  EXPECT_EQ(seen.back(), "Файлы игры актуальны");
}

// A cancel set through client_control before the check makes it fail with an error whose
// is_cancelled() is true.
TEST_F(CheckFilesTest, ACancelEndsTheCheckAsACancel) {
  client_control(state_, kKey)->cancel();
  const auto result = check(server_.url());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
}

}  // namespace
}  // namespace tolm::launcher
