// The play flow over a loopback configuration server with a fake process
// launcher: messages in order, the ETag rule for ".cver", Tolm.cfg, the
// started client's arguments, and the watcher.
#include "launcher/play_flow.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;
using platform::ExitStatus;

std::string zip_with(const fs::path& where, const std::string& name, const std::string& content) {
  int error = 0;
  zip_t* archive = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
  zip_close(archive);
  return test::read_file(where);
}

class StillRunning final : public platform::ChildProcess {
 public:
  std::uint32_t pid() const override { return 77; }
  Result<std::optional<ExitStatus>> try_wait() override { return std::optional<ExitStatus>(); }
  Result<ExitStatus> wait() override { return ExitStatus{0}; }
};

class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  std::expected<std::unique_ptr<platform::ChildProcess>, platform::StartFailure> start(
      const fs::path&, const std::vector<std::string>& args, const fs::path&) override {
    argv = args;
    return std::make_unique<StillRunning>();
  }
  std::int64_t start_elevated(const fs::path&, const std::string&, const fs::path&) override {
    return 0;
  }
  Result<std::vector<platform::RunningProcess>> find_processes(std::string_view) override {
    return std::vector<platform::RunningProcess>{};
  }
  std::vector<std::string> argv;
};

class NoCards final : public VideocardSource {
 public:
  Result<std::vector<VideocardRow>> video_controllers() override {
    return std::vector<VideocardRow>{{"Test GPU", "OK", 3}};
  }
};

class PlayFlowTest : public ::testing::Test {
 protected:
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
    std::lock_guard lock(state_.clients_mutex);
    client_entry_or_default(state_.clients, "main").game_dir = game_;
    const std::string archive = zip_with(dir_ / "src.zip", "tolmmod/settings.ini", "a=1");
    server_.on_get("/api/client-configs/download", [this, archive](const test::Request&) {
      test::Response response;
      response.body = archive;
      if (!etag_.empty()) response.headers["ETag"] = etag_;
      return response;
    });
  }

  std::string ticket(const std::string& args) const {
    return base::base64_encode(
        R"({"args":)" + base::dump_json(base::Json(args)) +
        R"(,"config_url":"http://127.0.0.1:1/","server_ip":"10.1.2.3","server_id":42,"server_port":7001})");
  }
  Result<ClientSnapshot> play(const std::string& args,
                              std::optional<std::string> server_name = {}) {
    return run_play(state_, *store_, services_, "main", ticket(args), std::nullopt,
                    server_.url("") + "//", server_name, channel_);
  }
  std::string log() const { return test::read_file(dir_ / "logs" / "launcher.log"); }
  // Where the archive's top-level file lands is the installer's business.
  bool installed() const {
    for (const auto& entry : fs::recursive_directory_iterator(game_)) {
      if (entry.is_regular_file() && entry.path().filename() == "settings.ini") return true;
    }
    return false;
  }
  void uninstall() const {
    for (const auto& entry : fs::directory_iterator(game_)) {
      if (entry.path().filename() == "tolmmod") fs::remove_all(entry.path());
    }
  }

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
  std::string etag_ = "\"v1\"";
  std::shared_ptr<test::RecordingChannel> channel_ = std::make_shared<test::RecordingChannel>();
  std::vector<std::string> pushed_;
  std::vector<std::optional<std::uint64_t>> popped_;
  std::vector<std::function<void()>> watchers_;
};

TEST_F(PlayFlowTest, FirstPlayInstallsThenSameEtagSkipsTheDownload) {
  auto snapshot = play(R"(-user "a b" $(id))", std::string("  Main  "));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->phase, ClientPhase::kReady);
  EXPECT_EQ(channel_->texts(), (std::vector<std::string>{
                                   "Проверка обновлений конфигов…", "Загрузка обновлений конфигов…",
                                   "Изменение Tolm.cfg…", "Запуск игры…", "Клиент запущен"}));
  EXPECT_EQ(channel_->messages().back().percent, 100.0f);
  EXPECT_EQ(test::read_file(game_ / ".cver"), "\"v1\"");
  EXPECT_TRUE(installed());
  EXPECT_FALSE(fs::exists(work_ / "configs.zip"));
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
  watchers_[0]();
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kReady);
  EXPECT_EQ(popped_, std::vector<std::optional<std::uint64_t>>{1});

  channel_->clear();
  uninstall();
  ASSERT_TRUE(play(""));
  EXPECT_EQ(server_.count("/api/client-configs/download"),
            after_first + 1);  // only the version check
  EXPECT_FALSE(installed());
  EXPECT_EQ(pushed_.back(), "#42");
  const std::string text = log();
  EXPECT_NE(
      text.find(
          "configs: версия на сервере изменилась (local=\"\", server=\"\\\"v1\\\"\"), скачивание"),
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
  EXPECT_EQ(run_play(state_, *store_, services_, "other", ticket(""), std::nullopt, std::nullopt,
                     std::nullopt, channel_)
                .error(),
            "Папка с игрой не выбрана");
  fs::remove(game_ / "TolmClient.exe");
  auto missing = play("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Не найден TolmClient.exe в папке " + game_.string());
  EXPECT_EQ(build_state_snapshot(state_, "main").error, missing.error());

  test::write_file(game_ / "TolmClient.exe", "x");
  auto config_fail = run_play(state_, *store_, services_, "main", ticket(""), std::nullopt,
                              std::string("http://127.0.0.1:1"), std::nullopt, channel_);
  ASSERT_FALSE(config_fail);
  EXPECT_TRUE(config_fail.error().starts_with("Ошибка обновления конфигов: "))
      << config_fail.error();
  EXPECT_EQ(build_state_snapshot(state_, "main").phase, ClientPhase::kError);
}

}  // namespace
}  // namespace tolm::launcher
