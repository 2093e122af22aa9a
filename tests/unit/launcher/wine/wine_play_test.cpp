// The play path with real Wine: a Windows program built with mingw-w64 stands
// in for TolmClient.exe and is started by the real process launcher. The whole
// program shares one temporary home, so the Wine prefix is made once (by the
// first play) and reused by every case.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "launcher/client_commands.hpp"
#include "launcher/client_process.hpp"
#include "launcher/play_flow.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for Wine far longer than it needs on an idle machine: a loaded one
// makes a first prefix and starts programs many times slower.
constexpr auto kWineWait = 300s;

test::TempDir* home = nullptr;

fs::path prefix_dir() {
  return home->path() / "data" / "ru.tolm.project" / "wine";
}

std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

class WineHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home = new test::TempDir;
    ::setenv("HOME", home->path().c_str(), 1);
    for (const auto& [name, folder] :
         std::map<std::string, std::string>{{"XDG_DATA_HOME", "data"},
                                            {"XDG_STATE_HOME", "state"},
                                            {"XDG_CACHE_HOME", "cache"},
                                            {"XDG_CONFIG_HOME", "config"}}) {
      ::setenv(name.c_str(), (home->path() / folder).c_str(), 1);
    }
    ::unsetenv("TOLM_WINE");
    ::unsetenv("WINEPREFIX");
  }
  // Wine's server and services outlive the programs for a while; they go
  // before the home is removed.
  void TearDown() override {
    if (const auto server = on_path("wineserver"); server && fs::exists(prefix_dir())) {
      const std::string command =
          fmt::format("WINEPREFIX='{}' '{}' -k", prefix_dir().string(), server->string());
      (void)std::system(command.c_str());
    }
    delete home;
    home = nullptr;
  }
};
[[maybe_unused]] const auto* const wine_home = ::testing::AddGlobalTestEnvironment(new WineHome);

// Polls sleep for real (briefly), but the 10 s of the early-exit window pass
// only when the test advances the clock. It tells which threads have read the
// time since the last advance: a watcher that has, is past its window.
class SteppedClock final : public base::Clock {
 public:
  steady_time now() const override {
    std::lock_guard lock(mutex_);
    readers_.insert(std::this_thread::get_id());
    return start_ + advanced_;
  }
  system_time system_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(duration d, const std::function<bool()>& stop) override {
    std::this_thread::sleep_for(std::min<duration>(d, 20ms));
    return !(stop && stop());
  }
  void advance(duration d) {
    std::lock_guard lock(mutex_);
    advanced_ += d;
    readers_.clear();
  }
  std::size_t readers_since_advance() const {
    std::lock_guard lock(mutex_);
    return readers_.size();
  }

 private:
  mutable std::mutex mutex_;
  steady_time start_ = std::chrono::steady_clock::now();
  duration advanced_{};
  mutable std::set<std::thread::id> readers_;
};

class OneCard final : public VideocardSource {
 public:
  Result<std::vector<VideocardRow>> video_controllers() override {
    return std::vector<VideocardRow>{{"Test GPU", "OK", 3}};
  }
};

struct Record {
  std::string folder;
  std::string command_line;
  std::vector<std::string> args;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = kWineWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

class WinePlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::init_log(dir_ / "logs");
    fs::create_directories(game_);
    fs::copy_file(TOLM_STAND_IN_EXE, game_ / "TolmClient.exe");
    auto store = base::Store::open(dir_ / "launcher.json");
    ASSERT_TRUE(store);
    store_ = *store;
    services_.videocards = &cards_;
    services_.clock = &clock_;
    services_.download.clock = &clock_;
    services_.work_dir = [this] { return Result<fs::path>(dir_ / "tolmgve"); };
    services_.presence_push = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      pushed_.emplace_back(text);
      return std::optional<std::uint64_t>(pushed_.size());
    };
    services_.presence_pop = [this](std::optional<std::uint64_t> entry) {
      std::lock_guard lock(mutex_);
      popped_.push_back(entry);
    };
    services_.spawn_watcher = [this](std::function<void()> watcher) {
      watchers_.emplace_back(std::move(watcher));
    };
    std::lock_guard lock(state_.clients_mutex);
    client_entry_or_default(state_.clients, "main").game_dir = game_;
  }
  void TearDown() override {
    // A failed case must not leave a client running or a watcher behind.
    test::write_file(game_ / "stop", "");
    for (auto& watcher : watchers_) watcher.join();
  }

  // The client runs for `milliseconds` (or until "stop" appears), then exits
  // with `code`.
  void client_behaviour(int code, int milliseconds) {
    test::write_file(game_ / "stand-in.txt", fmt::format("{} {}", code, milliseconds));
  }
  Result<ClientSnapshot> play(const std::string& args) {
    const std::string ticket = base::base64_encode(
        R"({"args":)" + base::dump_json(base::Json(args)) +
        R"(,"config_url":"","server_ip":"10.1.2.3","server_id":42,"server_port":7001})");
    return run_play(state_, *store_, services_,
                    {"main", ticket, std::nullopt, std::nullopt, std::nullopt, channel_});
  }
  std::optional<Record> record() const {
    std::error_code error;
    if (!fs::exists(game_ / "record.txt", error)) return std::nullopt;
    Record out;
    std::istringstream lines(test::read_file(game_ / "record.txt"));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "folder") out.folder = value;
      if (key == "command_line") out.command_line = value;
      if (key == "arg") out.args.push_back(value);
    }
    return out;
  }
  std::uint32_t count() {
    std::lock_guard lock(state_.clients_mutex);
    return state_.clients.at("main").running_count;
  }
  ClientSnapshot snapshot() { return build_state_snapshot(state_, "main"); }
  std::string log() const { return test::read_file(dir_ / "logs" / "launcher.log"); }
  // What tells why a start went wrong: the logs and Wine's processes.
  std::string wine_facts() const {
    std::string processes;
    if (FILE* pipe = ::popen("ps -eo pid,ppid,sid,stat,etime,args | grep -i [w]ine", "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) processes += buffer;
      ::pclose(pipe);
    }
    return log() + test::read_file(dir_ / "logs" / "wine.log") + processes;
  }
  // The process ids the play flow logged for its started clients.
  std::vector<std::uint32_t> started_pids() const {
    std::vector<std::uint32_t> out;
    static const std::regex line("play: клиент запущен, pid (\\d+)");
    const std::string text = log();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1])));
    }
    return out;
  }

  test::TempDir dir_;
  fs::path game_ = dir_ / "game";
  std::shared_ptr<base::Store> store_;
  LauncherState state_;
  OneCard cards_;
  SteppedClock clock_;
  PlayServices services_ = default_play_services();
  std::shared_ptr<test::RecordingChannel> channel_ = std::make_shared<test::RecordingChannel>();
  std::mutex mutex_;
  std::vector<std::string> pushed_;
  std::vector<std::optional<std::uint64_t>> popped_;
  std::vector<std::thread> watchers_;
};

// The first of the program: its play makes the prefix. The page learns what
// happens, and a cancel meanwhile ends the play before any client exists, so
// that a play pressed next starts the only client of the folder.
TEST_F(WinePlayTest, CancelWhileWineIsPreparedStartsNoClient) {
  ASSERT_FALSE(fs::exists(prefix_dir() / ".launcher-prefix-ready")) << "the first case";
  client_behaviour(0, 600'000);
  const std::string preparing = "Подготовка Wine к первому запуску…";
  const auto sent = [&](const std::string& text) {
    const auto texts = channel_->texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  auto first = std::async(std::launch::async, [&] { return play("-first"); });
  ASSERT_TRUE(wait_until(
      [&] { return sent(preparing) || first.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(sent(preparing)) << fmt::format("{}", fmt::join(channel_->texts(), " | "));
  EXPECT_EQ(snapshot().phase, ClientPhase::kChecking);

  // The page's cancel: the same folder set again.
  auto cancelled = set_game_dir(state_, *store_, "main", game_.string(), std::nullopt);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->phase, ClientPhase::kReady);
  ASSERT_EQ(first.wait_for(kWineWait), std::future_status::ready);
  const auto answer = first.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_cancelled()) << answer.error();
  EXPECT_EQ(snapshot().phase, ClientPhase::kReady);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(started_pids().empty());
  EXPECT_TRUE(watchers_.empty());
  EXPECT_NE(log().find("play: запуск отменён до старта клиента"), std::string::npos);

  // Play again: it waits for the prefix and starts one client.
  channel_->clear();
  auto second = play("-second");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(channel_->texts().back(), "Клиент запущен");
  ASSERT_TRUE(wait_until([&] { return record().has_value(); }))
      << "the client never ran\n" << wine_facts();
  EXPECT_EQ(record()->args.back(), "-second");
  ASSERT_EQ(started_pids().size(), 1u);
  EXPECT_EQ(count(), 1u);
  auto rows = platform::system_process_launcher().find_processes("TolmClient.exe");
  ASSERT_TRUE(rows);
  const auto ours = std::count_if(rows->begin(), rows->end(), [&](const auto& row) {
    return row.executable && row.executable->parent_path() == game_;
  });
  EXPECT_EQ(ours, 1) << "one client from the folder";
  EXPECT_TRUE(fs::exists(prefix_dir() / ".launcher-prefix-ready"));
  EXPECT_NE(log().find("wine: префикс подготовлен"), std::string::npos);

  // Once the client is being started, a cancel is refused rather than lost.
  EXPECT_EQ(set_game_dir(state_, *store_, "main", game_.string(), std::nullopt).error(),
            "Закройте игру перед сменой папки");
}

TEST_F(WinePlayTest, PlayRunsTheWindowsClientThroughWineUntilItEnds) {
  client_behaviour(0, 600'000);
  // A descriptor of the launcher that the client must not get.
  const fs::path launcher_file = dir_ / "launcher-file";
  test::write_file(launcher_file, "x");
  const int inheritable = ::open(launcher_file.c_str(), O_RDONLY);
  ASSERT_GE(inheritable, 0);
  // Arguments arrive unchanged also where the locale names no UTF-8.
  test::ScopedEnv c_locale("LC_ALL", "C");

  auto answer = play(R"(-user "a b" c\"d Привет $(id))");
  ::close(inheritable);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->phase, ClientPhase::kReady);
  auto texts = channel_->texts();
  // Run alone, this case makes the prefix itself.
  std::erase(texts, "Подготовка Wine к первому запуску…");
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Изменение Tolm.cfg…", "Запуск игры…", "Клиент запущен"}));
  EXPECT_EQ(count(), 1u);

  // The first start made the launcher's own prefix, private to the user.
  struct stat info {};
  ASSERT_EQ(::stat(prefix_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(prefix_dir() / "drive_c"));

  ASSERT_TRUE(wait_until([&] { return record().has_value(); }))
      << "the client never ran\n" << wine_facts();
  const Record seen = *record();
  EXPECT_EQ(seen.folder, windows_path(game_));
  EXPECT_EQ(seen.args, (std::vector<std::string>{windows_path(game_ / "TolmClient.exe"), "-user",
                                                 "a b", "c\"d", "Привет", "$(id)"}))
      << seen.command_line;

  const auto pids = started_pids();
  ASSERT_EQ(pids.size(), 1u);
  const std::uint32_t pid = pids[0];
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  EXPECT_NE(fs::read_symlink(proc / "exe").filename().string().find("wine"), std::string::npos)
      << "started through Wine";
  for (const auto& fd : fs::directory_iterator(proc / "fd")) {
    std::error_code error;
    EXPECT_NE(fs::read_symlink(fd.path(), error), launcher_file) << fd.path();
  }

  // The lookup finds it in its own folder only; the file check refuses.
  EXPECT_EQ(game_client_running(game_), pid);
  EXPECT_EQ(game_client_running(game_.string() + "/"), pid);
  fs::create_directories(dir_ / "other");
  EXPECT_EQ(game_client_running(dir_ / "other"), std::nullopt);
  EXPECT_EQ(game_client_running(dir_.path()), std::nullopt);
  EXPECT_EQ(check_files_command(state_, *store_, "main", std::nullopt, false, channel_).error(),
            fmt::format("Игровой клиент уже запущен (pid {}). Закройте игру перед проверкой и "
                        "обновлением файлов",
                        pid));

  EXPECT_EQ(snapshot().phase, ClientPhase::kReady) << "not playing before 10 s";
  clock_.advance(10s);
  EXPECT_TRUE(wait_until([&] { return snapshot().phase == ClientPhase::kPlaying; }));

  test::write_file(game_ / "stop", "");
  ASSERT_TRUE(wait_until([&] { return count() == 0; }));
  EXPECT_EQ(snapshot().phase, ClientPhase::kReady);
  EXPECT_EQ(snapshot().error, std::nullopt);
  EXPECT_EQ(game_client_running(game_), std::nullopt);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(pushed_, std::vector<std::string>{"#42"});
    EXPECT_EQ(popped_, std::vector<std::optional<std::uint64_t>>{1});
  }

  // Wine's output went to its own log beside the launcher's.
  const std::string wine_log = test::read_file(dir_ / "logs" / "wine.log");
  EXPECT_NE(wine_log.find("stand-in ends with code 0"), std::string::npos) << wine_log;
}

TEST_F(WinePlayTest, EarlyExitGivesTheWindowsExitCode) {
  client_behaviour(3, 0);
  ASSERT_TRUE(play("-quick"));
  ASSERT_TRUE(wait_until([&] { return count() == 0; }));
  const auto pids = started_pids();
  ASSERT_EQ(pids.size(), 1u);
  const std::string text =
      fmt::format("Клиент завершился сразу после запуска (код 3), pid {}", pids[0]);
  EXPECT_EQ(snapshot().phase, ClientPhase::kError);
  EXPECT_EQ(snapshot().error, text) << wine_facts();
  EXPECT_NE(log().find(fmt::format(
                "[ERROR] play: клиент завершился сразу после запуска (код 3), pid {}", pids[0])),
            std::string::npos);
  EXPECT_EQ(game_client_running(game_), std::nullopt);
}

TEST_F(WinePlayTest, SecondPlayWhileTheClientRunsIsCounted) {
  client_behaviour(0, 600'000);
  ASSERT_TRUE(play("-first"));
  ASSERT_TRUE(wait_until([&] { return record().has_value(); }));
  fs::remove(game_ / "record.txt");
  ASSERT_TRUE(play("-second"));
  EXPECT_EQ(count(), 2u);
  ASSERT_TRUE(wait_until([&] { return record().has_value(); }));
  EXPECT_EQ(record()->args.back(), "-second");
  const auto pids = started_pids();
  ASSERT_EQ(pids.size(), 2u);
  const auto running = game_client_running(game_);
  EXPECT_TRUE(running == pids[0] || running == pids[1]);

  clock_.advance(10s);
  // Both watchers have read the time since: both are past their windows.
  ASSERT_TRUE(wait_until([&] { return clock_.readers_since_advance() >= 2; }));
  EXPECT_TRUE(wait_until([&] { return snapshot().phase == ClientPhase::kPlaying; }));
  test::write_file(game_ / "stop", "");
  ASSERT_TRUE(wait_until([&] { return count() == 0; }));
  EXPECT_EQ(snapshot().phase, ClientPhase::kReady);
  EXPECT_EQ(snapshot().error, std::nullopt);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(popped_.size(), 2u);
}

TEST_F(WinePlayTest, WithoutWinePlayFailsAtOnceAndChangesNothingElse) {
  const test::TempDir empty;
  const test::TempDir data;
  test::ScopedEnv path("PATH", empty.path().c_str());
  test::ScopedEnv data_home("XDG_DATA_HOME", data.path().c_str());
  const std::string text =
      "Не удалось запустить клиент: TolmClient.exe — программа Windows, для её запуска нужен "
      "Wine, но он не найден. Установите пакет Debian «wine» (sudo apt install wine) или укажите "
      "программу запуска в переменной TOLM_WINE";
  auto answer = play("-x");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), text);
  EXPECT_EQ(snapshot().phase, ClientPhase::kError);
  EXPECT_EQ(snapshot().error, text);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(watchers_.empty());
  EXPECT_TRUE(pushed_.empty());
  EXPECT_FALSE(fs::exists(data / "ru.tolm.project" / "wine"));
}

}  // namespace
}  // namespace tolm::launcher
