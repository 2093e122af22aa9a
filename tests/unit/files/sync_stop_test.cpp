// The file check stopped at every point where it can stop, as storage
// engines are tested for crash safety: a cancel after each progress message,
// a failure of each request, and a kill, or a full disk, at each step in the
// game folder (a file created, written, truncated, renamed or deleted, a
// folder or link made, a flush). After each stop a normal check must leave
// the folder, file by file, as an uninterrupted check leaves it.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "download_fixtures.hpp"
#include "files/client_files_sync.hpp"
#include "support/content_server.hpp"
#include "support/temp_dir.hpp"
#include "sync_child.hpp"

namespace tolm::files {
// Named rather than anonymous: the test sources are compiled in batches.
namespace stop_test {

namespace fs = std::filesystem;
using test::ContentServer;
using Described = ContentServer::Described;
using Tree = std::map<std::string, std::string>;

// Plain files, a listed file the patch lays its own copy over, an `.rfs` it
// patches, an archive whose folder it adds a file to.
void put_distribution(ContentServer& server, int version) {
  server.put("a.txt", version == 1 ? "alpha\n" : "alpha, version 2\n");
  server.put("data/b.bin", test::random_bytes(3000, 61));
  server.put("bin/x.dll", test::random_bytes(2000, 62));
  server.put("gui/gui.rfs", test::zip_bytes({{"a.txt", "rfs a"}, {"b.txt", "rfs b"}}));
  server.put("maps.zip",
             version == 1
                 ? test::zip_bytes({{"one.map", "map one"}, {"sub/two.map", "map two"}})
                 : test::zip_bytes({{"one.map", "map one, version 2"}, {"three.map", "map 3"}}));
  server.put("patches/001-fix.zip",
             test::zip_bytes({{"gui/gui/a.txt", "rfs a, patched"},
                              {"bin/x.dll", test::random_bytes(1500, 63)},
                              {"docs/fix.txt", "patched"},
                              {"maps/extra.txt", "laid by the patch"}}),
             Described::listing_only);
}

enum class Start {
  damaged_in_place,  // files cut short or replaced behind `.gver`'s back
  rfs_unpatched,     // the `.rfs` put back as its backup, without the patch
  rfs_and_dll_gone,  // the `.rfs` and the file the patch lays over deleted
  older_version,     // a complete folder of version 1, the server at 2
};

struct Scenario {
  const char* name;  // as a test's name
  Start start;
  bool full;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

const Scenario kScenarios[] = {
    {"FullCheckOfAFolderDamagedInPlace", Start::damaged_in_place, true},
    {"FullCheckOfAFolderWhoseRfsLostItsPatch", Start::rfs_unpatched, true},
    {"NormalCheckThatRestoresAnRfs", Start::rfs_and_dll_gone, false},
    {"NormalCheckThatUpdatesAnArchive", Start::older_version, false},
};

// A third of the file stays.
void cut(const fs::path& file) {
  fs::resize_file(file, fs::file_size(file) / 3);
}

// Cancels the check when the `at`-th progress message is sent (never for 0).
class CancellingChannel final : public ProgressChannel {
 public:
  CancellingChannel(std::shared_ptr<RunControl> control, std::size_t at)
      : control_(std::move(control)), at_(at) {}
  bool send(const std::string&) override {
    if (sent_.fetch_add(1) + 1 == at_) control_->cancel();
    return true;
  }
  std::size_t sent() const { return sent_.load(); }

 private:
  std::shared_ptr<RunControl> control_;
  std::size_t at_;
  std::atomic<std::size_t> sent_{0};
};

// When each regular file below `root` was last written.
std::map<std::string, fs::file_time_type> write_times(const fs::path& root) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), root).string()] = entry.last_write_time();
    }
  }
  return out;
}

class StopTestBase : public ::testing::Test {
 protected:
  void SetUp() override { base::init_log(dir_ / "logs"); }

  Result<bool> check(const fs::path& game, bool full,
                     const std::shared_ptr<ProgressChannel>& channel,
                     const std::shared_ptr<RunControl>& control = std::make_shared<RunControl>()) {
    return sync_client_files(game, server_.url(), control, new_progress_reporter(channel, clock_),
                             full, options_);
  }
  Result<bool> check(const fs::path& game, bool full) {
    return check(game, full, std::make_shared<CancellingChannel>(nullptr, 0));
  }
  // A first check into a new folder.
  void install(const fs::path& game) {
    fs::create_directories(game);
    auto installed = check(game, false);
    ASSERT_TRUE(installed) << installed.error();
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir_;
  test::ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_ / "cache").c_str()};
  base::ManualClock clock_;
  DownloadOptions options_{&clock_};
  ContentServer server_;
};

// A full check of a complete folder takes the patched `.rfs` and the listed
// file the patch lays its own copy over for what the repair and the patch
// would make of them: it fetches nothing, writes nothing and reports no
// change.
using PatchedFolderTest = StopTestBase;

TEST_F(PatchedFolderTest, AFullCheckOfACompletePatchedFolderFetchesAndWritesNothing) {
  put_distribution(server_, 1);
  const fs::path game = dir_ / "game";
  install(game);
  if (HasFatalFailure()) return;
  const Tree before = folder_tree(game);
  const auto written = write_times(game);
  server_.server().clear_requests();

  auto result = check(game, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(server_.file_requests(), 0u);
  EXPECT_EQ(tree_differences(folder_tree(game), before), std::vector<std::string>{});
  std::vector<std::string> rewritten;
  for (const auto& [name, time] : write_times(game)) {
    if (!written.contains(name) || written.at(name) != time) rewritten.push_back(name);
  }
  EXPECT_EQ(rewritten, std::vector<std::string>{});
}

// A full check that finds the `.rfs` without its patch, and nothing else
// wrong, lays the patch over it again and says it changed files: the
// configuration is laid again after it.
TEST_F(PatchedFolderTest, AFullCheckThatLaysAPatchAgainReportsTheChange) {
  server_.put("gui/gui.rfs", test::zip_bytes({{"a.txt", "rfs a"}, {"b.txt", "rfs b"}}));
  server_.put("patches/001-fix.zip", test::zip_bytes({{"gui/gui/a.txt", "rfs a, patched"}}),
              Described::listing_only);
  const fs::path game = dir_ / "game";
  install(game);
  if (HasFatalFailure()) return;
  const Tree patched = folder_tree(game);
  fs::copy_file(game / "backups/gui/gui.rfs", game / "gui/gui.rfs",
                fs::copy_options::overwrite_existing);

  auto result = check(game, true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(tree_differences(folder_tree(game), patched), std::vector<std::string>{});
}

class ClientFilesStopTest : public StopTestBase, public ::testing::WithParamInterface<Scenario> {
 protected:
  // The folder the scenario's check begins with, and what an uninterrupted
  // check makes of it.
  void SetUp() override {
    StopTestBase::SetUp();
    const Scenario& scenario = GetParam();
    put_distribution(server_, 1);
    const fs::path clean = dir_ / "clean";
    install(clean);
    if (HasFatalFailure()) return;
    copy_folder(clean, start_);
    switch (scenario.start) {
      case Start::damaged_in_place:
        cut(start_ / "data/b.bin");
        cut(start_ / "gui/gui.rfs");
        test::write_file(start_ / "bin/x.dll", "not the library");
        cut(start_ / "maps/sub/two.map");
        break;
      case Start::rfs_unpatched:
        fs::copy_file(start_ / "backups/gui/gui.rfs", start_ / "gui/gui.rfs",
                      fs::copy_options::overwrite_existing);
        break;
      case Start::rfs_and_dll_gone:
        fs::remove(start_ / "gui/gui.rfs");
        fs::remove(start_ / "bin/x.dll");
        break;
      case Start::older_version:
        put_distribution(server_, 2);
        break;
    }
    start_tree_ = folder_tree(start_);
    const fs::path reference = dir_ / "reference";
    copy_folder(start_, reference);
    auto whole = check(reference, scenario.full);
    ASSERT_TRUE(whole) << whole.error();
    // It rewrote files: the configuration is laid again after it.
    EXPECT_TRUE(*whole);
    expected_ = folder_tree(reference);
    if (scenario.start != Start::older_version) {
      ASSERT_EQ(tree_differences(expected_, folder_tree(clean)), std::vector<std::string>{});
    }
    ASSERT_NE(expected_, start_tree_);
    // `.gver` is part of the folder compared: a folder that is the
    // reference's needs no more work either.
    auto settled = check(reference, false);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_FALSE(*settled) << "the check after it still had work";
  }

  void TearDown() override {
    std::string line = fmt::format("{}: {} stops ({} folders told apart), {} left a wrong folder",
                                   GetParam().name, stops_, verdicts_.size(), wrong_);
    if (steps_ > 0) line += fmt::format("; {} of {} checks met their step", stopped_, steps_);
    base::log_info("test: {}", line);
    fmt::print("{}\n", line);
  }

  // A normal check after a stop: the stop left a wrong folder when that check
  // fails or leaves another folder than the uninterrupted check. A full check
  // stopped before it changed anything leaves the damage as it found it,
  // which no normal check looks for. A stop that left a folder another one
  // left already gets that one's verdict: the check after it sees the same.
  void recover(const fs::path& game, const std::string& stop) {
    ++stops_;
    // A temporary of `.gver` is only the start of a write that never took
    // effect; the next check removes it.
    Tree stopped = folder_tree(game);
    std::erase_if(stopped, [](const auto& item) { return item.first.starts_with("..gver."); });
    auto verdict = verdicts_.find(stopped);
    if (verdict == verdicts_.end()) {
      const bool untouched = GetParam().full && stopped == start_tree_;
      auto recovered = check(game, false);
      std::vector<std::string> faults;
      if (!recovered) {
        faults.push_back("the normal check after it failed: " + recovered.error());
      } else if (!untouched) {
        faults = tree_differences(folder_tree(game), expected_);
      }
      verdict =
          verdicts_.emplace(std::move(stopped), fmt::format("{}", fmt::join(faults, "; "))).first;
    }
    if (!verdict->second.empty()) {
      ++wrong_;
      ADD_FAILURE() << stop << ": " << verdict->second;
    }
  }

  // Checks of copies of the start in child processes with the disk-faults
  // library, one for each step an uninterrupted check takes, each stopped at
  // its step (`how`: TOLM_FAULT_KILL_AT or TOLM_FAULT_FULL_AT), then
  // recovered; `name` tells the stop, before its step's number.
  void stop_at_every_step(const std::string& how, const std::string& name) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
    GTEST_SKIP() << "the disk-faults library is not built";
#endif
    const fs::path games = dir_ / "games";
    fs::create_directories(games);
    const unsigned at_once = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    const auto run_checks = [&](long long first, long long last) {
      std::vector<std::string> env = {"TOLM_STOP_START=" + start_.string(),
                                      "TOLM_STOP_GAMES=" + games.string(),
                                      "TOLM_STOP_HOW=" + how,
                                      "TOLM_SYNC_CHILD_URL=" + server_.url(),
                                      fmt::format("TOLM_STOP_FIRST={}", first),
                                      fmt::format("TOLM_STOP_LAST={}", last),
                                      fmt::format("TOLM_STOP_AT_ONCE={}", at_once)};
      if (GetParam().full) env.emplace_back("TOLM_SYNC_CHILD_FULL=1");
      // Hundreds of checks: the sanitizer records no stack of each allocation.
      const pid_t child = start_child_sync(games, server_.url(),
                                           ChildOptions{{},
                                                        env,
                                                        true,
                                                        "ClientFilesStopChild.DISABLED_*",
                                                        "malloc_context_size=0:detect_leaks=0"});
      ASSERT_GT(child, 0);
      const int status = wait_child(child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    };
    run_checks(0, 0);
    if (HasFatalFailure()) return;
    const long long steps = std::atoll(test::file_bytes(games / "steps").c_str());
    ASSERT_GT(steps, 0);
    run_checks(1, steps);
    if (HasFatalFailure()) return;
    for (long long at = 1; at <= steps; ++at) {
      recover(games / std::to_string(at), fmt::format("{} {} of {}", name, at, steps));
    }
    stopped_ = std::atoll(test::file_bytes(games / "stopped").c_str());
    steps_ = steps;
  }

  fs::path start_ = dir_ / "start";
  Tree start_tree_;
  Tree expected_;
  // The fault found after each folder a stop left, "" for none.
  std::map<Tree, std::string> verdicts_;
  int stops_ = 0;
  int wrong_ = 0;
  long long steps_ = 0;
  long long stopped_ = 0;  // of the checks stopped at a step, those that met it
};

TEST_P(ClientFilesStopTest, ACancelAfterAnyProgressMessage) {
  const fs::path game = dir_ / "game";
  copy_folder(start_, game);
  auto counting = std::make_shared<CancellingChannel>(nullptr, 0);
  ASSERT_TRUE(check(game, GetParam().full, counting));
  const std::size_t messages = counting->sent();
  ASSERT_GT(messages, 0u);
  for (std::size_t at = 1; at <= messages; ++at) {
    copy_folder(start_, game);
    auto control = std::make_shared<RunControl>();
    (void)check(game, GetParam().full, std::make_shared<CancellingChannel>(control, at), control);
    recover(game, fmt::format("cancelled at message {} of {}", at, messages));
  }
}

TEST_P(ClientFilesStopTest, AFailureOfAnyRequest) {
  const fs::path game = dir_ / "game";
  copy_folder(start_, game);
  test::LoopbackServer& http = server_.server();
  http.clear_requests();
  ASSERT_TRUE(check(game, GetParam().full));
  // Each request as it was asked: its path and its range.
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& request : http.requests()) {
    std::pair<std::string, std::string> asked{request.path, request.header("Range")};
    if (std::find(requests.begin(), requests.end(), asked) == requests.end()) {
      requests.push_back(std::move(asked));
    }
  }
  ASSERT_FALSE(requests.empty());
  for (const auto& [path, range] : requests) {
    copy_folder(start_, game);
    // Refused for good: the retries of the request fail too.
    for (int i = 0; i < 8; ++i) {
      http.add_fault(path, test::Fault::status(404).only_for_range(range));
    }
    (void)check(game, GetParam().full);
    http.clear_faults();
    recover(game, fmt::format("{} {} refused", path, range));
  }
}

TEST_P(ClientFilesStopTest, AKillAtAnyStepInTheGameFolder) {
  stop_at_every_step("TOLM_FAULT_KILL_AT", "killed before step");
  // The steps of one check are those of another but for their order.
  EXPECT_GE(stopped_, steps_ * 9 / 10);
}

TEST_P(ClientFilesStopTest, AFullDiskFromAnyStepInTheGameFolder) {
  stop_at_every_step("TOLM_FAULT_FULL_AT", "the disk full from step");
  // Those that took no room after their step went through.
  EXPECT_GE(stopped_, steps_ / 2);
}

INSTANTIATE_TEST_SUITE_P(Folders, ClientFilesStopTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Run in a child process with the disk-faults library by the tests above;
// skipped when run on its own. It checks copies of the folder
// TOLM_STOP_START, the one for step n in TOLM_STOP_GAMES/n, each stopped at
// its step n in the game folder as TOLM_STOP_HOW says (the variable of the
// disk-faults library set to n), for n from TOLM_STOP_FIRST to
// TOLM_STOP_LAST, TOLM_STOP_AT_ONCE of them side by side; step 0 counts the
// steps of an uninterrupted check into TOLM_STOP_GAMES/steps. Each check runs
// in a process forked from this one, which starts no thread of its own: a new
// program for each would cost more than the check. It writes how many checks
// met their step (killed, or failed) to TOLM_STOP_GAMES/stopped.
TEST(ClientFilesStopChild, DISABLED_StopsChecks) {
  const char* start = std::getenv("TOLM_STOP_START");
  const char* games = std::getenv("TOLM_STOP_GAMES");
  const char* how = std::getenv("TOLM_STOP_HOW");
  const char* url = std::getenv("TOLM_SYNC_CHILD_URL");
  if (start == nullptr || games == nullptr || how == nullptr || url == nullptr) {
    GTEST_SKIP() << "started only by the tests above";
  }
  const bool full = std::getenv("TOLM_SYNC_CHILD_FULL") != nullptr;
  const long long first = std::atoll(std::getenv("TOLM_STOP_FIRST"));
  const long long last = std::atoll(std::getenv("TOLM_STOP_LAST"));
  const long long at_once = std::max(1LL, std::atoll(std::getenv("TOLM_STOP_AT_ONCE")));
  const auto check = [&](long long at) {
    const fs::path game = fs::path(games) / std::to_string(at);
    copy_folder(start, game);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setenv("TOLM_FAULT_DIR", game.c_str(), 1);
    // A working folder of its own: the checks side by side would share it.
    ::setenv("XDG_CACHE_HOME", (game.string() + ".cache").c_str(), 1);
    if (at == 0) {
      ::setenv("TOLM_FAULT_STEPS_FILE", (fs::path(games) / "steps").c_str(), 1);
    } else {
      ::setenv(how, std::to_string(at).c_str(), 1);
    }
    // Few threads: each process starts them anew.
    base::Runtime runtime(4, 4);
    DownloadOptions options;
    options.runtime = &runtime;
    auto result = sync_client_files(game, url, std::make_shared<RunControl>(),
                                    new_progress_reporter(std::make_shared<ProgressChannel>()),
                                    full, options);
    // The steps are counted out at exit.
    std::exit(result ? 0 : 1);
  };
  long long stopped = 0;
  long long running = 0;
  const auto wait_one = [&] {
    int status = 0;
    if (::wait(&status) > 0) {
      --running;
      if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) ++stopped;
    }
  };
  for (long long at = first; at <= last; ++at) {
    if (running == at_once) wait_one();
    ASSERT_GT(check(at), 0);
    ++running;
  }
  while (running > 0) wait_one();
  test::write_file(fs::path(games) / "stopped", std::to_string(stopped));
}

}  // namespace stop_test
}  // namespace tolm::files
