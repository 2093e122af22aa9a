// The play flow over a loopback configuration server with a fake process
// launcher: messages in order, the ETag rule for ".cver", Tolm.cfg, the
// started client's arguments, and the watcher; the file check inside a play,
// pause and cancel on the way, and plays and checks that wait for each other.
#include "launcher/play_flow.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "files/work_dir_lock.hpp"
#include "launcher/client_commands.hpp"
#include "support/content_server.hpp"
#include "support/loopback_server.hpp"
#include "support/one_connection_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;
using platform::ExitStatus;
using std::chrono::milliseconds;

// Upper bound for every wait in these tests, so a play that hangs fails its assertion after two
// minutes instead of blocking the run.
constexpr auto kLongWait = std::chrono::minutes(2);

// For a state change that sends no signal: checked every few milliseconds.
bool wait_until(const std::function<bool()>& condition) {
  // Polls every 5 ms and returns false once the deadline passes without the condition holding;
  // callers wrap it in ASSERT_TRUE.
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A one-shot signal between a test and a server thread.
class Gate {
 public:
  // Sets the promise, so a gate may be opened only once; a second set_value throws
  // std::future_error.
  void open() { promise_.set_value(); }
  // Returns false on timeout rather than blocking, so a gate that is never opened fails the test
  // instead of hanging the server thread.
  bool wait() { return future_.wait_for(kLongWait) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  // Initialised from promise_, which works only because promise_ is declared first and member
  // initialisers run in declaration order.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Writes a one-entry zip at where and returns its bytes, which SetUp serves as the configuration
// download body.
std::string zip_with(const fs::path& where, const std::string& name, const std::string& content) {
  int error = 0;
  zip_t* archive = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  // The last argument 0 leaves the buffer owned by content, which must stay alive until zip_close
  // reads it; the const reference lives until the function returns.
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
  zip_close(archive);
  // Read after zip_close, since libzip writes the archive only on close.
  return test::read_file(where);
}

// A child that never ends: try_wait reports no exit status, and wait returns exit code 0 at once.
// Each instance reports pid 77.
class StillRunning final : public platform::ChildProcess {
 public:
  std::uint32_t pid() const override { return 77; }
  Result<std::optional<ExitStatus>> try_wait() override { return std::optional<ExitStatus>(); }
  Result<ExitStatus> wait() override { return ExitStatus{0}; }
};

// Started clients keep running, and the process list shows them.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  // Runs on_start before taking the lock, so the hook can call into the flow, as the pause tests
  // do. Keeps only the last call's arguments, but records every program started.
  std::expected<std::unique_ptr<platform::ChildProcess>, platform::StartFailure> start(
      const fs::path& program, const std::vector<std::string>& args, const fs::path&) override {
    if (on_start) on_start();
    std::lock_guard lock(mutex_);
    argv = args;
    started_.push_back(program);
    return std::make_unique<StillRunning>();
  }
  std::int64_t start_elevated(const fs::path&, const std::string&, const fs::path&) override {
    return 0;
  }
  // A first start that must make something ready first, when set.
  bool needs_preparation(const fs::path&) override { return preparation != nullptr; }
  // Hands the flow's stop predicate to the test's preparation, which decides when to poll it and
  // what Status to return.
  Status prepare(const fs::path&, const std::function<bool()>& stop) override {
    return preparation(stop);
  }
  // Ignores the name and reports every started program with pid 77, so after any start the client
  // counts as running; the queued-check test relies on this for its refusal.
  Result<std::vector<platform::RunningProcess>> find_processes(std::string_view) override {
    std::lock_guard lock(mutex_);
    std::vector<platform::RunningProcess> running;
    for (const auto& program : started_) running.push_back({77, program});
    return running;
  }
  // Returns a copy under the lock, because a play thread may still be appending while the test
  // reads.
  std::vector<fs::path> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Written under the mutex but read by tests without it, and only after the play that set it has
  // returned.
  std::vector<std::string> argv;
  std::function<Status(const std::function<bool()>&)> preparation;
  std::function<void()> on_start;

 private:
  mutable std::mutex mutex_;
  std::vector<fs::path> started_;
};

// Always reports one controller named "Test GPU"; the first test expects it in Tolm.cfg as
// "Test_GPU".
class NoCards final : public VideocardSource {
 public:
  Result<std::vector<VideocardRow>> video_controllers() override {
    // Lets a test act while the card list is read, which the file's own comment places during the
    // Tolm.cfg patch.
    if (on_read) on_read();
    return std::vector<VideocardRow>{{"Test GPU", "OK", 3}};
  }
  // Runs while Tolm.cfg is being patched.
  std::function<void()> on_read;
};

class PlayFlowTest : public ::testing::Test {
 protected:
  // Creates the game folder with a one-byte TolmClient.exe so the executable check passes. It also
  // wires every service to a fake: the work folder is fixed, and each presence push returns its
  // 1-based count as the entry id, so the first push is 1, which the watcher later pops. Watchers
  // are stored instead of run, so a test decides when a watcher runs.
  void SetUp() override {
    base::init_log(dir_ / "logs");
    fs::create_directories(game_);
    fs::create_directories(work_);
    test::write_file(game_ / "TolmClient.exe", "x");
    auto store = base::Store::open(dir_ / "launcher.json");
    ASSERT_TRUE(store);
    store_ = *store;
    services_.launcher = &launcher_;
    services_.videocards = &cards_;
    services_.clock = &clock_;
    services_.download.clock = &clock_;
    services_.work_dir = [this] { return Result<fs::path>(work_); };
    services_.presence_push = [this](std::string_view text) {
      pushed_.emplace_back(text);
      return std::optional<std::uint64_t>(pushed_.size());
    };
    services_.presence_pop = [this](std::optional<std::uint64_t> entry) {
      popped_.push_back(entry);
    };
    services_.spawn_watcher = [this](std::function<void()> watcher) {
      watchers_.push_back(std::move(watcher));
    };
    // The client table is shared with play threads, so the "main" entry is created under its
    // mutex.
    std::lock_guard lock(state_.clients_mutex);
    client_entry_or_default(state_.clients, "main").game_dir = game_;
    // Built once per test; every download answer serves the same archive, with only the ETag
    // varying.
    const std::string archive = zip_with(dir_ / "src.zip", "tolmmod/settings.ini", "a=1");
    server_.on_get("/api/client-configs/download", [this, archive](const test::Request&) {
      test::Response response;
      response.body = archive;
      // An empty etag_ sends no ETag header at all, which the first test expects to leave an empty
      // ".cver".
      if (!etag_.empty()) response.headers["ETag"] = etag_;
      // The version check is request 1, the download request 2.
      if (on_request_ && !on_request_(++requests_)) response.status = 503;
      return response;
    });
  }

  std::string ticket(const std::string& args,
                     const std::string& config_url = "http://127.0.0.1:1/") const {
    return base::base64_encode(R"({"args":)" + base::dump_json(base::Json(args)) +
                               R"(,"config_url":)" + base::dump_json(base::Json(config_url)) +
                               R"(,"server_ip":"10.1.2.3","server_id":42,"server_port":7001})");
  }
  // Passes the stored configuration URL with a doubled trailing slash; the log checks expect that
  // URL exactly as given. The client URL is left empty, so no file check runs.
  Result<ClientSnapshot> play(const std::string& args,
                              std::optional<std::string> server_name = {}) {
    return run_play(
        state_, *store_, services_,
        {"main", ticket(args), std::nullopt, server_.url("") + "//", server_name, channel_});
  }
  // The future's destructor blocks until the play ends. A test that fails early must therefore
  // still let the play go, which is why the pause tests hold a resume guard.
  std::future<Result<ClientSnapshot>> play_async() {
    return std::async(std::launch::async, [this] { return play(""); });
  }
  // Returns a copy under the lock, so a test can read it while a play thread runs.
  ClientRecord runtime() {
    std::lock_guard lock(state_.clients_mutex);
    return state_.clients.at("main");
  }
  std::string log() const { return test::read_file(dir_ / "logs" / "launcher.log"); }
  // Where the archive's top-level file lands is the installer's business.
  bool installed() const {
    for (const auto& entry : fs::recursive_directory_iterator(game_)) {
      if (entry.is_regular_file() && entry.path().filename() == "settings.ini") return true;
    }
    return false;
  }
  // Removes only the top-level "tolmmod" folder and leaves ".cver", so the next play still sees
  // the stored version.
  void uninstall() const {
    for (const auto& entry : fs::directory_iterator(game_)) {
      if (entry.path().filename() == "tolmmod") fs::remove_all(entry.path());
    }
  }

  // Declared first because game_ and work_ are initialised from it.
  test::TempDir dir_;
  fs::path game_ = dir_ / "game";
  fs::path work_ = dir_ / "tolmgve";
  std::shared_ptr<base::Store> store_;
  LauncherState state_;
  RecordingLauncher launcher_;
  NoCards cards_;
  base::ManualClock clock_;
  PlayServices services_;
  test::LoopbackServer server_;
  // Quoted as an HTTP entity tag; ".cver" is expected to hold it verbatim, quotes included.
  std::string etag_ = "\"v1\"";
  std::shared_ptr<test::RecordingChannel> channel_ = std::make_shared<test::RecordingChannel>();
  std::vector<std::string> pushed_;
  std::vector<std::optional<std::uint64_t>> popped_;
  std::vector<std::function<void()>> watchers_;
  // Runs on the server thread before each answer of the configuration URL,
  // with the request's number; false answers 503.
  std::function<bool(int)> on_request_;
  // Atomic because the server thread increments it.
  std::atomic<int> requests_{0};
};

TEST_F(PlayFlowTest, FirstPlayInstallsThenSameEtagSkipsTheDownload) {
  // Checks that the quoted "a b" stays one argument, that "$(id)" passes through unexpanded, and
  // that the server name is trimmed before the presence push.
  auto snapshot = play(R"(-user "a b" $(id))", std::string("  Main  "));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->phase, ClientPhase::kReady);
  EXPECT_EQ(channel_->texts(), (std::vector<std::string>{
                                   "Проверка обновлений конфигов…", "Загрузка обновлений конфигов…",
                                   "Изменение Tolm.cfg…", "Запуск игры…", "Клиент запущен"}));
  EXPECT_EQ(channel_->messages().back().percent, 100.0f);
  EXPECT_EQ(test::read_file(game_ / ".cver"), "\"v1\"");
  EXPECT_TRUE(installed());
  // The work folder must be left empty once the archive has been installed.
  EXPECT_TRUE(fs::is_empty(work_));
  const std::string cfg = test::read_file(game_ / "Tolm.cfg");
  EXPECT_NE(cfg.find("channelserverip = 10.1.2.3\nchannelserverport = 7001\n"), std::string::npos);
  EXPECT_NE(cfg.find("videocard = Test_GPU\n"), std::string::npos);
  EXPECT_EQ(launcher_.argv, (std::vector<std::string>{(game_ / "TolmClient.exe").string(), "-user",
                                                      "a b", "$(id)"}));
  EXPECT_EQ(pushed_, std::vector<std::string>{"Main"});
  const auto after_first = server_.count("/api/client-configs/download");
  EXPECT_GE(after_first, 2u);  // version check and download

  // The watcher: still running after 10 s -> playing, then ready when it ends.
  ASSERT_EQ(watchers_.size(), 1u);
  // Runs the stored watcher on this thread. Once it returns, the phase is ready again and presence
  // entry 1, the first push's id, has been popped.
  watchers_[0]();
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kReady);
  EXPECT_EQ(popped_, std::vector<std::optional<std::uint64_t>>{1});

  channel_->clear();
  // With the same ETag and ".cver" still present, the next play must make only the version request
  // and must not reinstall.
  uninstall();
  ASSERT_TRUE(play(""));
  EXPECT_EQ(server_.count("/api/client-configs/download"),
            after_first + 1);  // only the version check
  EXPECT_FALSE(installed());
  // With no server name, presence shows "#" followed by the ticket's server_id 42.
  EXPECT_EQ(pushed_.back(), "#42");
  const std::string text = log();
  EXPECT_NE(text.find(
                // The quoted form's backslashes are doubled by the log.
                "configs: версия на сервере изменилась (local=\"\", server=\"\\\\\"v1\\\\\"\"), "
                "скачивание"),
            std::string::npos);
  EXPECT_NE(text.find("configs: конфиги актуальны, обновление не требуется"), std::string::npos);
  EXPECT_NE(text.find("play: конфиги обновлены (url=" + server_.url("") + "//, force=false)"),
            std::string::npos);

  // A changed version downloads again; no ETag leaves an empty ".cver".
  etag_ = "\"v2\"";
  ASSERT_TRUE(play(""));
  EXPECT_EQ(test::read_file(game_ / ".cver"), "\"v2\"");
  EXPECT_TRUE(installed());
  etag_.clear();
  ASSERT_TRUE(play(""));
  EXPECT_EQ(test::read_file(game_ / ".cver"), "");
}

TEST_F(PlayFlowTest, RepatchFlagForcesTheInstall) {
  // ".cver" already matches the server's ETag, so only the repatch flag can cause the download
  // here, and the flag is expected to be cleared afterwards.
  test::write_file(game_ / ".cver", "\"v1\"");
  {
    std::lock_guard lock(state_.clients_mutex);
    state_.clients.at("main").needs_config_repatch = true;
  }
  ASSERT_TRUE(play(""));
  EXPECT_GE(server_.count("/api/client-configs/download"), 2u);
  EXPECT_TRUE(installed());
  std::lock_guard lock(state_.clients_mutex);
  EXPECT_FALSE(state_.clients.at("main").needs_config_repatch);
}

TEST_F(PlayFlowTest, Failures) {
  // Client "other" has no entry and so no game folder, so the play fails before anything is
  // checked.
  EXPECT_EQ(run_play(state_, *store_, services_,
                     {"other", ticket(""), std::nullopt, std::nullopt, std::nullopt, channel_})
                .error(),
            "Папка с игрой не выбрана");
  // A missing executable gives an error naming the folder; the same text is stored in the client's
  // snapshot and logged at error level.
  fs::remove(game_ / "TolmClient.exe");
  auto missing = play("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Не найден TolmClient.exe в папке " + game_.string());
  EXPECT_EQ(build_state_snapshot(state_, "main").error, missing.error());
  EXPECT_NE(log().find("[ERROR] play: ошибка запуска клиента: " + missing.error()),
            std::string::npos);

  test::write_file(game_ / "TolmClient.exe", "x");
  // Passes a configuration URL on port 1, where the play is expected to fail to get the
  // configurations. The error carries the configuration prefix and the phase becomes error.
  auto config_fail = run_play(state_, *store_, services_,
                              {"main", ticket(""), std::nullopt, std::string("http://127.0.0.1:1"),
                               std::nullopt, channel_});
  ASSERT_FALSE(config_fail);
  EXPECT_TRUE(config_fail.error().starts_with("Ошибка обновления конфигов: "))
      << config_fail.error();
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kError);
}

// A first start under Wine makes its prefix first: the page is told by the
// progress text while the phase stays one the page knows (checking), and a
// cancel meanwhile ends the play before any client exists; a failed
// preparation is the start's failure.
TEST_F(PlayFlowTest, TheFirstStartsPreparationTellsThePageAndCanBeCancelled) {
  // Atomic because the preparation sets it on the play thread while the test polls it.
  std::atomic<bool> preparing = false;
  launcher_.preparation = [&](const std::function<bool()>& stop) -> Status {
    preparing = true;
    while (!stop()) std::this_thread::sleep_for(milliseconds(5));
    return cancelled();
  };
  auto running = play_async();
  ASSERT_TRUE(wait_until([&] { return preparing.load(); }));
  EXPECT_EQ(channel_->texts().back(), "Подготовка Wine к первому запуску…");
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kChecking);
  EXPECT_EQ(state_snapshot_to_json(build_state_snapshot(state_, "main"))["phase"], "checking");
  // Setting the same folder again cancels the running work, which makes the stop predicate true
  // and ends the preparation loop.
  auto cancel = set_game_dir(state_, *store_, "main", game_.string(), std::nullopt);
  ASSERT_TRUE(cancel) << cancel.error();
  ASSERT_EQ(running.wait_for(kLongWait), std::future_status::ready);
  const auto answer = running.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_cancelled());
  // After the cancel, no client was started, none is counted as running, the phase returns to
  // ready and no watcher was handed over.
  EXPECT_TRUE(launcher_.started().empty());
  EXPECT_EQ(runtime().running_count, 0u);
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kReady);
  EXPECT_TRUE(watchers_.empty());

  // A failed preparation is reported with the start-failure prefix and logged, and no program is
  // started.
  launcher_.preparation = [](const std::function<bool()>&) -> Status {
    return fail("не удалось подготовить префикс Wine");
  };
  const std::string text = "Не удалось запустить клиент: не удалось подготовить префикс Wine";
  EXPECT_EQ(play("").error(), text);
  EXPECT_TRUE(launcher_.started().empty());
  EXPECT_EQ(build_state_snapshot(state_, "main").error, text);
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kError);
  EXPECT_NE(log().find("[ERROR] play: ошибка запуска клиента: " + text), std::string::npos);
}

// The first start makes Wine ready, the check's pause button still shown: a
// pause pressed then holds the play before the client starts, as it holds a
// check; one pressed while the client is being started, past the last gate,
// ends with the play. Neither is left to hold the client's next check.
TEST_F(PlayFlowTest, APausePressedWhileTheClientStartsHoldsThePlayOrEndsWithIt) {
  // The preparation presses pause itself and succeeds, so the hold must come from the flow's gate
  // after preparation, not from the preparation.
  launcher_.preparation = [&](const std::function<bool()>&) -> Status {
    set_paused(state_, "main", true);
    return {};
  };
  auto running = play_async();
  // A shared_ptr holding null with a deleter still calls the deleter, so the play is unpaused on
  // every exit path. Without it, the future's destructor would wait forever after a failed
  // assertion.
  const std::shared_ptr<void> resume(nullptr, [this](void*) { set_paused(state_, "main", false); });
  ASSERT_TRUE(wait_until([&] { return build_state_snapshot(state_, "main").paused; }));
  // Still not ready after 300 ms, which shows the play is held and not merely slow.
  EXPECT_EQ(running.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(launcher_.started().empty()) << "started while paused";
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kChecking);
  EXPECT_EQ(channel_->texts().back(), "Подготовка Wine к первому запуску…");
  set_paused(state_, "main", false);
  auto held = running.get();
  ASSERT_TRUE(held) << held.error();
  EXPECT_FALSE(held->paused);
  EXPECT_EQ(launcher_.started().size(), 1u);

  launcher_.preparation = nullptr;
  // This pause arrives inside start, past the last gate. The play must still succeed, clear the
  // pause and log that it did.
  launcher_.on_start = [&] { set_paused(state_, "main", true); };
  auto late = play("");
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(launcher_.started().size(), 2u);
  ASSERT_FALSE(late->paused);
  ASSERT_FALSE(build_state_snapshot(state_, "main").paused);
  EXPECT_NE(log().find("[INFO] play: пауза после старта клиента снята"), std::string::npos);
  // The next check of the client passes its gates at once.
  auto gate = std::async(std::launch::async, [this] {
    return files::wait_download_gate(*client_control(state_, "main"));
  });
  ASSERT_EQ(gate.wait_for(kLongWait), std::future_status::ready);
  EXPECT_TRUE(gate.get());
}

// A pause pressed during a step of the play that then fails is the play's:
// it ends with the play, as it does once the client has started, instead of
// holding the client's next check at its first gate.
TEST_F(PlayFlowTest, APausePressedDuringAStepThatFailsEndsWithThePlay) {
  // True only if a fresh gate wait for the client returns true before the long wait ends, meaning
  // no pause from the failed play remains.
  const auto next_gate_passes = [this] {
    auto gate = std::async(std::launch::async, [this] {
      return files::wait_download_gate(*client_control(state_, "main"));
    });
    return gate.wait_for(kLongWait) == std::future_status::ready && gate.get();
  };
  {
    SCOPED_TRACE("the configuration server drops the connection");
    // This server takes one connection and resets it only when told, so the test can press pause
    // while the version request is known to be in flight.
    test::OneConnectionServer configs(test::OneConnectionServer::End::reset,
                                      test::OneConnectionServer::When::when_told);
    auto running = std::async(std::launch::async, [&] {
      return run_play(state_, *store_, services_,
                      {"main", ticket(""), std::nullopt, configs.url(), std::nullopt, channel_});
    });
    // Pauses only once the request has arrived, then lets the server reset the connection so the
    // play fails with the pause set.
    ASSERT_TRUE(configs.wait_asked());
    set_paused(state_, "main", true);
    configs.end();
    ASSERT_EQ(running.wait_for(kLongWait), std::future_status::ready);
    const auto failed = running.get();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Ошибка обновления конфигов: ")) << failed.error();
    ASSERT_FALSE(build_state_snapshot(state_, "main").paused);
    EXPECT_TRUE(next_gate_passes());
  }
  {
    SCOPED_TRACE("Tolm.cfg cannot be written");
    // The play in this block reinstalls and reads the card list; the hook pauses there, before the
    // save into the folder fails.
    fs::create_directories(game_ / "Tolm.cfg");  // a folder in the way
    cards_.on_read = [this] { set_paused(state_, "main", true); };
    const auto failed = play("");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Не удалось сохранить Tolm.cfg: ")) << failed.error();
    ASSERT_FALSE(build_state_snapshot(state_, "main").paused);
    EXPECT_TRUE(next_gate_passes());
  }
  // Neither failed play may reach the client start.
  EXPECT_TRUE(launcher_.started().empty());
  EXPECT_NE(log().find("[INFO] play: пауза снята вместе с прерванным запуском"), std::string::npos);
}

// A paused play tells the page with the step's own text and the pause as
// its detail, as a paused download does: at once during the first start's
// Wine preparation, which runs on, and while the play is held after it; the
// step's text as it was once the play goes on.
TEST_F(PlayFlowTest, APausedWineStartSaysSoOnThePage) {
  // Matches the preparation step's text with the pause as its detail, which is how the page is
  // told the step is paused.
  const auto shows_pause = [](const test::SentProgress& message) {
    return message.text == "Подготовка Wine к первому запуску…" && message.detail == "пауза";
  };
  // Pauses, then keeps polling stop in 10 ms windows until the paused message appears. The
  // preparation thus runs on while paused and returns success only after the page was told.
  launcher_.preparation = [&](const std::function<bool()>& stop) -> Status {
    set_paused(state_, "main", true);
    // The launcher asks every 100 ms whether to stop.
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (!channel_->wait_for(shows_pause, milliseconds(10)) &&
           std::chrono::steady_clock::now() < deadline) {
      if (stop()) return cancelled();
    }
    return {};
  };
  auto running = play_async();
  const std::shared_ptr<void> resume(nullptr, [this](void*) { set_paused(state_, "main", false); });
  ASSERT_TRUE(channel_->wait_for(shows_pause));
  EXPECT_EQ(running.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(launcher_.started().empty());
  // Taken after the 300 ms hold, so the latest message is still the paused one, with no percent.
  const auto held = channel_->messages().back();
  EXPECT_TRUE(shows_pause(held)) << held.text;
  EXPECT_FALSE(held.percent);
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kChecking);

  set_paused(state_, "main", false);
  ASSERT_TRUE(running.get());
  const auto messages = channel_->messages();
  // After resume the same text is sent again without a detail, and only after it comes the game
  // start message.
  const auto resumed = std::find_if(messages.begin(), messages.end(), [](const auto& message) {
    return message.text == "Подготовка Wine к первому запуску…" && !message.detail;
  });
  ASSERT_NE(resumed, messages.end());
  EXPECT_NE(std::find_if(resumed + 1, messages.end(),
                         [](const auto& message) { return message.text == "Запуск игры…"; }),
            messages.end());
}

TEST_F(PlayFlowTest, AFolderChangedWhileThePlayWaitsForItsTurnEndsItAsACancel) {
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  std::future<Result<ClientSnapshot>> running;
  {
    // A check or play of this client is running.
    const ClientRunLock held = lock_client_run(state_, "main");
    // Started while the test holds the client's run lock, so the play reads its settings and then
    // waits for its turn.
    running = play_async();
    // The play has read the folder and stored its URLs before it waits.
    ASSERT_TRUE(wait_until([&] { return runtime().configs_url.has_value(); }));
    // The folder changes while the play waits. When the lock is released at the end of the block,
    // the play must end as a cancel without a message, a request or a Tolm.cfg in either folder.
    ASSERT_TRUE(set_game_dir(state_, *store_, "main", other.string(), std::nullopt));
  }
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_TRUE(launcher_.started().empty());
  EXPECT_FALSE(fs::exists(game_ / "Tolm.cfg"));
  EXPECT_FALSE(fs::exists(other / "Tolm.cfg"));
  EXPECT_TRUE(channel_->messages().empty());
  EXPECT_EQ(server_.count("/api/client-configs/download"), 0u);
  const auto snapshot = build_state_snapshot(state_, "main");
  // The snapshot reports the new folder and the ready phase, not an error.
  EXPECT_EQ(snapshot.game_dir, other.string());
  EXPECT_EQ(snapshot.phase, ClientPhase::kReady);
}

TEST_F(PlayFlowTest, ACheckQueuedBehindAPlayIsRefusedOnceThatPlayHasStartedTheGame) {
  Gate version_asked, go_on;
  // Holds the version request (request 1) on the server thread until go_on opens, so the check
  // starts while the play is mid-way.
  on_request_ = [&](int n) {
    if (n == 1) {
      version_asked.open();
      EXPECT_TRUE(go_on.wait());
    }
    return true;
  };
  auto running = play_async();
  ASSERT_TRUE(version_asked.wait());

  const auto waiting = std::make_shared<test::RecordingChannel>();
  // The check uses its own channel, so the messages it receives while queued can be told apart
  // from the play's.
  auto check = std::async(std::launch::async, [&] {
    return check_files_command(state_, *store_, "main", std::nullopt, false, waiting, launcher_);
  });
  // Waiting for the play, the check's page is shown where the play stands.
  ASSERT_TRUE(waiting->wait_for_text("Проверка обновлений конфигов…"));
  go_on.open();

  ASSERT_TRUE(running.get());
  // The play has started a client, which find_processes reports as pid 77, so the queued check is
  // refused with that pid.
  auto refused = check.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Игровой клиент уже запущен (pid 77). Закройте игру перед проверкой и обновлением "
            "файлов");
  EXPECT_EQ(waiting->texts(), (std::vector<std::string>{
                                  "Проверка обновлений конфигов…", "Загрузка обновлений конфигов…",
                                  "Изменение Tolm.cfg…", "Запуск игры…", "Клиент запущен"}));
}

TEST_F(PlayFlowTest, AConfigurationDownloadInProgressLeavesTheWorkingFolderFree) {
  Gate downloading, go_on;
  // Holds the download (request 2) so the test can try the working-folder lock while the download
  // is in flight.
  on_request_ = [&](int n) {
    if (n == 2) {
      downloading.open();
      EXPECT_TRUE(go_on.wait());
    }
    return true;
  };
  auto running = play_async();
  ASSERT_TRUE(downloading.wait());
  // Another client's patch stage, say.
  auto other = std::async(std::launch::async, [] { auto lock = files::lock_work_dir(); });
  EXPECT_EQ(other.wait_for(kLongWait), std::future_status::ready);
  go_on.open();
  ASSERT_TRUE(running.get());
  EXPECT_TRUE(installed());
}

TEST_F(PlayFlowTest, PauseHoldsThePlayBeforeTheDownloadAndResumeFinishesIt) {
  // Pauses during the version request, so the play is expected to stop before asking for the
  // download.
  on_request_ = [&](int n) {
    if (n == 1) set_paused(state_, "main", true);
    return true;
  };
  auto running = play_async();
  // Whatever fails below, the play is let go.
  const std::shared_ptr<void> resume(nullptr, [this](void*) { set_paused(state_, "main", false); });
  ASSERT_TRUE(channel_->wait_for_text("Загрузка обновлений конфигов…"));
  EXPECT_EQ(running.wait_for(milliseconds(300)), std::future_status::timeout);
  const auto held = build_state_snapshot(state_, "main");
  EXPECT_TRUE(held.paused);
  EXPECT_EQ(held.phase, ClientPhase::kChecking);
  // One request, the version check, proves the download has not been asked for.
  EXPECT_EQ(server_.count("/api/client-configs/download"), 1u);
  // The page is told the download waits for the pause.
  ASSERT_TRUE(channel_->wait_for([](const test::SentProgress& message) {
    return message.text == "Загрузка обновлений конфигов…" && message.detail == "пауза";
  }));
  // A pause holds nobody else.
  auto other = std::async(std::launch::async, [] { auto lock = files::lock_work_dir(); });
  EXPECT_EQ(other.wait_for(kLongWait), std::future_status::ready);

  set_paused(state_, "main", false);
  auto snapshot = running.get();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->phase, ClientPhase::kReady);
  EXPECT_FALSE(snapshot->paused);
  EXPECT_TRUE(installed());
  EXPECT_EQ(launcher_.started().size(), 1u);
}

TEST_F(PlayFlowTest, AFolderChangeDuringTheConfigurationDownloadCancelsThePlay) {
  Gate downloading, cancelled;
  // Holds the download until the cancel has been made, then answers 503, so the play sees a failed
  // request after the cancel.
  on_request_ = [&](int n) {
    if (n != 2) return true;
    downloading.open();
    EXPECT_TRUE(cancelled.wait());
    return false;
  };
  auto running = play_async();
  ASSERT_TRUE(downloading.wait());
  // The same folder again: the running work is cancelled.
  ASSERT_TRUE(set_game_dir(state_, *store_, "main", game_.string(), std::nullopt));
  cancelled.open();
  auto result = running.get();
  ASSERT_FALSE(result);
  // A cancel is reported as cancelled, not as an error: the phase returns to ready, no error is
  // stored, no client starts and no ".cver" is written.
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kReady);
  EXPECT_FALSE(build_state_snapshot(state_, "main").error);
  EXPECT_TRUE(launcher_.started().empty());
  EXPECT_FALSE(fs::exists(game_ / ".cver"));
  EXPECT_NE(log().find("[INFO] play: обновление конфигов отменено"), std::string::npos);
}

TEST_F(PlayFlowTest, AWebClientUrlChecksTheFilesFirstAndTheirChangeForcesTheConfigurations) {
  // Keeps requests to the local servers off any proxy set in the environment.
  test::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  test::ContentServer content;
  content.put("TolmClient.exe", "client build 2");
  content.put("data/a.txt", "alpha");
  // ".cver" already matches, so only the client file update can force the configurations here.
  test::write_file(game_ / ".cver", etag_);  // the configurations are current
  auto snapshot =
      run_play(state_, *store_, services_,
               {"main", ticket(""), content.url(), server_.url(""), std::nullopt, channel_});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(test::read_file(game_ / "data/a.txt"), "alpha");
  EXPECT_EQ(test::read_file(game_ / "TolmClient.exe"), "client build 2");
  const auto texts = channel_->texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Проверка файлов клиента…");
  const auto configs = std::find(texts.begin(), texts.end(), "Проверка обновлений конфигов…");
  ASSERT_NE(configs, texts.end());
  // The file update must finish before the configuration check begins.
  EXPECT_NE(std::find(texts.begin(), configs, "Обновление клиента завершено"), configs);
  // Changed files drop ".cver": the archive is installed again.
  EXPECT_TRUE(installed());
  EXPECT_FALSE(runtime().needs_config_repatch);
  // The client URL used by the play is stored for the client.
  EXPECT_EQ(runtime().client_url, content.url());
}

TEST_F(PlayFlowTest, WithoutAStoredConfigurationUrlTheTicketsOneIsUsed) {
  // No stored configuration URL is given, so the play must use the one in the ticket and log that
  // URL. It must not store that URL as the client's own.
  auto snapshot = run_play(
      state_, *store_, services_,
      {"main", ticket("", server_.url("/")), std::nullopt, std::nullopt, std::nullopt, channel_});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(installed());
  EXPECT_FALSE(runtime().configs_url);
  EXPECT_NE(log().find("play: конфиги обновлены (url=" + server_.url("/") + ", force=false)"),
            std::string::npos);
}

TEST_F(PlayFlowTest, AFailedTolmCfgWriteAfterTheConfigurationsLeavesPhaseError) {
  // The archive is installed before Tolm.cfg is written, so the failed save leaves the
  // configurations in place but the phase at error, and no client is started.
  fs::create_directories(game_ / "Tolm.cfg");  // a folder in the way
  auto result = play("");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Не удалось сохранить Tolm.cfg: ")) << result.error();
  EXPECT_TRUE(installed());
  const auto snapshot = build_state_snapshot(state_, "main");
  EXPECT_EQ(snapshot.phase, ClientPhase::kError);
  EXPECT_EQ(snapshot.error, result.error());
  EXPECT_TRUE(launcher_.started().empty());
}

TEST_F(PlayFlowTest, ASecondPlayWhileTheClientRunsStartsItAgain) {
  // A second play while the first client still counts as running starts another one: each play
  // adds a started program, a watcher and a presence push.
  ASSERT_TRUE(play(""));
  ASSERT_TRUE(play(""));
  EXPECT_EQ(launcher_.started().size(), 2u);
  EXPECT_EQ(runtime().running_count, 2u);
  EXPECT_EQ(watchers_.size(), 2u);
  EXPECT_EQ(pushed_.size(), 2u);
}

TEST_F(PlayFlowTest, AWorkingFolderThatCannotBeMadeIsNamedInTheError) {
  // A regular file where the cache folder should be means the private work folder cannot be
  // created.
  test::write_file(dir_ / "cache", "a file, not a folder");
  test::ScopedEnv cache_home("XDG_CACHE_HOME", (dir_ / "cache").c_str());
  // Uses the real private work folder instead of the fixed test folder, so the XDG_CACHE_HOME
  // setting takes effect.
  services_.work_dir = [] { return base::private_work_dir(); };
  auto result = play("");
  ASSERT_FALSE(result);
  const fs::path folder = dir_ / "cache" / "ru.tolm.project" / "tolmgve";
  // The returned error carries the configuration prefix. The stored snapshot error is the inner
  // message alone, naming the folder it could not create.
  EXPECT_EQ(result.error(),
            "Ошибка обновления конфигов: Создание " + folder.string() + ": Это не каталог");
  EXPECT_EQ(build_state_snapshot(state_, "main").error,
            "Создание " + folder.string() + ": Это не каталог");
}

}  // namespace
}  // namespace tolm::launcher
