// The file check run in a child process and stopped the hard way: killed at
// many points, on a full disk, on a read-only disk; and the order in which it
// makes files durable and records them. Every folder a recovering check
// leaves is compared byte for byte with one that never saw a fault.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "download_fixtures.hpp"
#include "files/client_files_sync.hpp"
#include "files/download_state.hpp"
#include "files/file_io.hpp"
#include "files/queued_repair.hpp"
#include "files/verified_cache.hpp"
#include "files/zip_reader.hpp"
#include "support/content_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"
#include "sync_child.hpp"
#include "zip_fixtures.hpp"

extern char** environ;

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using test::ContentServer;
using Described = ContentServer::Described;
using std::chrono::milliseconds;

using test::kGuiPassword;

}  // namespace

// --- the child -------------------------------------------------------------

// Run in a child process by the tests that start it; skipped when run on its
// own.
// With TOLM_SYNC_CHILD_RESULT it writes "true", "false" or "error:" and the
// text there instead of asserting success; TOLM_SYNC_CHILD_FULL=1 makes it a
// full check; with TOLM_SYNC_CHILD_NO_THREADS no thread can be made once the
// runtime is there (the disk-faults library refuses them).
TEST(ClientFilesSyncChild, DISABLED_RunsOneSync) {
  const char* game = std::getenv("TOLM_SYNC_CHILD_GAME");
  const char* url = std::getenv("TOLM_SYNC_CHILD_URL");
  const char* result_file = std::getenv("TOLM_SYNC_CHILD_RESULT");
  if (game == nullptr || url == nullptr) GTEST_SKIP() << "started only by the tests below";
  auto channel = std::make_shared<test::RecordingChannel>();
  const char* full = std::getenv("TOLM_SYNC_CHILD_FULL");
  if (std::getenv("TOLM_SYNC_CHILD_NO_THREADS") != nullptr) {
    // The runtime's threads are made at start-up; none can be made after.
    (void)base::Runtime::instance();
    ::setenv("TOLM_FAULT_NO_THREADS", "1", 1);
  }
  auto result =
      sync_client_files(game, url, std::make_shared<RunControl>(), new_progress_reporter(channel),
                        full != nullptr && std::string_view(full) == "1");
  if (result_file == nullptr) {
    ASSERT_TRUE(result) << result.error();
    return;
  }
  std::ofstream out(result_file, std::ios::binary | std::ios::trunc);
  out << (result ? (*result ? "true" : "false") : "error:" + result.error());
}

pid_t start_child_sync(const fs::path& game, const std::string& url, const ChildOptions& options) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=" + options.test,
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env = {"TOLM_SYNC_CHILD_GAME=" + game.string(),
                                  "TOLM_SYNC_CHILD_URL=" + url};
  if (!options.result.empty()) env.push_back("TOLM_SYNC_CHILD_RESULT=" + options.result.string());
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::string asan_options;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    if (item.starts_with("ASAN_OPTIONS=")) {
      asan_options = std::string(item.substr(13));
      continue;
    }
    env.emplace_back(item);
  }
#ifdef TOLM_DISK_FAULTS_PRELOAD
  if (options.preload_faults) {
    env.push_back(std::string("LD_PRELOAD=") + TOLM_DISK_FAULTS_PRELOAD);
    // The preloaded library comes before the sanitizer's runtime.
    asan_options += (asan_options.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  }
#endif
  if (!options.asan_options.empty()) {
    asan_options += (asan_options.empty() ? "" : ":") + options.asan_options;
  }
  if (!asan_options.empty()) env.push_back("ASAN_OPTIONS=" + asan_options);
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& item : env) envp.push_back(item.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(error, 0) << "cannot start " << self;
  return error == 0 ? pid : -1;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// --- folders ---------------------------------------------------------------

// Every entry below `root`: a file's bytes, "<dir>" for a folder, "<link>"
// for a link. A patched .rfs archive is compared by its entries (each one as
// often as it is there): its bytes carry the times of the run that patched
// it, and replaced entries stay in it unreferenced.
std::map<std::string, std::string> folder_tree(const fs::path& root) {
  const auto readable_zip = [](const fs::path& file) {
    auto opened = open_for_reading(file);
    return opened && ZipReader::open(std::move(*opened));
  };
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out[name] = "<link>";
    } else if (fs::is_directory(status)) {
      out[name] = "<dir>";
    } else if (it->path().extension() == ".rfs" && !name.starts_with("backups/") &&
               readable_zip(it->path())) {
      auto read = test::read_zip(it->path(), std::string(kGuiPassword), false);
      std::string entries = "<rfs>";
      if (read) {
        std::vector<std::string> sorted;
        for (const auto& entry : read->entries) {
          sorted.push_back(entry.name + "=" + test::md5_hex(entry.data));
        }
        std::sort(sorted.begin(), sorted.end());
        for (const auto& entry : sorted) entries += " " + entry;
      }
      out[name] = entries;
    } else {
      out[name] = test::file_bytes(it->path());
    }
  }
  return out;
}

// The names in which two trees differ, for a readable failure.
std::vector<std::string> tree_differences(const std::map<std::string, std::string>& got,
                                          const std::map<std::string, std::string>& want) {
  std::vector<std::string> out;
  for (const auto& [name, content] : want) {
    const auto found = got.find(name);
    if (found == got.end()) {
      out.push_back("missing " + name);
    } else if (found->second != content) {
      out.push_back("differs " + name);
    }
  }
  for (const auto& [name, content] : got) {
    if (!want.contains(name)) out.push_back("extra " + name);
  }
  return out;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

namespace {

// --- the distribution --------------------------------------------------------

// Versions differ in size too: a normal check takes a file of the listed size
// for the listed one.
std::vector<std::pair<std::string, std::string>> pack_entries(int version) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 46 + 2 * version; ++i) {
    entries.emplace_back(fmt::format("p{}_{:03}.bin", version, i),
                         test::random_bytes(64 * 1024, 1000 * version + i));
  }
  return entries;
}

void put_version_1(ContentServer& server) {
  server.put("a.txt", "alpha v1\n");
  server.put("data/bin/tool.dat", test::random_bytes(3000, 11));
  server.put("readme.md", "read me", Described::listing_only);
  server.put(
      "maps.zip",
      test::zip_bytes({{"one.map", "map one"}, {"sub/two.map", "map two"}, {"gone.map", "x"}}));
  server.put("pack.zip", test::zip_bytes(pack_entries(1)));
  server.put("gui/gui.rfs", test::zip_bytes({{"a.txt", "rfs a"}, {"b.txt", "rfs b"}}));
  server.put("patches/001-fix.zip",
             test::zip_bytes({{"docs/fix.txt", "patched v1"}, {"gui/gui/a.txt", "rfs a, patched"}}),
             Described::listing_only);
}

// Changed files, archives and patches, and new ones.
void put_version_2(ContentServer& server) {
  put_version_1(server);
  server.put("a.txt", "alpha v2, longer\n");
  server.put("maps.zip", test::zip_bytes({{"one.map", "map one, v2"}, {"three.map", "map three"}}));
  server.put("pack.zip", test::zip_bytes(pack_entries(2)));
  server.put("patches/002-more.zip",
             test::zip_bytes({{"docs/more.txt", "more, v2"}, {"gui/gui/b.txt", "rfs b, patched"}}),
             Described::listing_only);
  server.put("z/new.bin", test::random_bytes(200'000, 12));
}

class ClientFilesSyncCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { base::init_log(dir_ / "logs"); }

  Result<bool> sync(const fs::path& game, const ContentServer& server) {
    return sync_client_files(game, server.url(), std::make_shared<RunControl>(), reporter_, false,
                             options_);
  }
  // Both folders checked at version 1, then `reference` checked again at
  // version 2: what an uninterrupted check leaves.
  void version_1_and_a_reference_at_2(ContentServer& server, const fs::path& game,
                                      const fs::path& reference) {
    put_version_1(server);
    for (const auto& folder : {game, reference}) {
      fs::create_directories(folder);
      auto first = sync(folder, server);
      ASSERT_TRUE(first) << first.error();
    }
    put_version_2(server);
    auto second = sync(reference, server);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(*second);
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir_;
  test::ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_ / "cache").c_str()};
  base::ManualClock clock_;
  std::shared_ptr<test::RecordingChannel> channel_ = std::make_shared<test::RecordingChannel>();
  ProgressReporter reporter_ = new_progress_reporter(channel_, clock_);
  DownloadOptions options_{&clock_};
};

// A folder of version 1 is brought to version 2 by a check that is killed at
// a random moment, or while it unpacks the big archive, and then by a normal
// check. Whatever the moment, the folder ends up as one brought there without
// a kill, and the check after it has nothing left to do.
TEST_F(ClientFilesSyncCrashTest, AKilledCheckAndANormalOneLeaveTheFolderOfAnUninterruptedOne) {
  ContentServer server;
  const fs::path version_1 = dir_ / "version-1";
  const fs::path reference = dir_ / "reference";
  version_1_and_a_reference_at_2(server, version_1, reference);
  if (HasFatalFailure()) return;
  const auto expected = folder_tree(reference);
  ASSERT_EQ(expected.at("maps/one.map"), "map one, v2");
  ASSERT_EQ(expected.at("docs/more.txt"), "more, v2");
  ASSERT_TRUE(expected.contains("pack/p2_049.bin"));

  // How long an uninterrupted child takes, so that kill points cover it.
  const fs::path game = dir_ / "game";
  copy_folder(version_1, game);
  const auto started = std::chrono::steady_clock::now();
  const pid_t whole = start_child_sync(game, server.url());
  ASSERT_GT(whole, 0);
  const int whole_status = wait_child(whole);
  ASSERT_TRUE(WIFEXITED(whole_status) && WEXITSTATUS(whole_status) == 0);
  const auto run_time =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(tree_differences(folder_tree(game), expected), std::vector<std::string>{});

  std::mt19937 random(18);
  constexpr int kAnyMoment = 12;
  constexpr int kWhileUnpacking = 8;
  int killed = 0;
  for (int round = 0; round < kAnyMoment + kWhileUnpacking; ++round) {
    const bool while_unpacking = round >= kAnyMoment;
    const auto delay = while_unpacking
                           ? milliseconds(std::uniform_int_distribution<int>(0, 30)(random))
                           : milliseconds(std::uniform_int_distribution<long>(
                                 0, static_cast<long>(run_time.count()))(random));
    SCOPED_TRACE(fmt::format(
        "round {}: {} ms {}", round, delay.count(),
        while_unpacking ? "after the big archive's unpacking began" : "after the start"));
    copy_folder(version_1, game);
    const pid_t child = start_child_sync(game, server.url());
    ASSERT_GT(child, 0);
    if (while_unpacking) {
      // The first new entry of the big archive, wherever it is unpacked.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline &&
             !fs::exists(game / ".pack.unpacking/p2_000.bin") &&
             !fs::exists(game / "pack/p2_000.bin")) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    const int status = wait_child(child);
    if (WIFSIGNALED(status)) ++killed;

    auto recovered = sync(game, server);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(tree_differences(folder_tree(game), expected), std::vector<std::string>{});
    auto settled = sync(game, server);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_FALSE(*settled) << "the check after the recovery still had work";
  }
  EXPECT_GT(killed, kWhileUnpacking) << "too few runs were killed before they ended";
}

// Where the file system cannot exchange two names in one step, a folder is
// swapped by two renames: a check brings version 1 to version 2 all the same,
// and the files the player kept in the archives' folders stay.
TEST_F(ClientFilesSyncCrashTest, WithoutAOneStepExchangeFoldersAreSwappedAndKeptFilesStay) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
  GTEST_SKIP() << "the disk-faults library is not built";
#else
  ContentServer server;
  const fs::path game = dir_ / "game";
  const fs::path reference = dir_ / "reference";
  version_1_and_a_reference_at_2(server, game, reference);
  if (HasFatalFailure()) return;
  for (const auto& kept : {"maps/kept.txt", "pack/sub/kept.txt"}) {
    test::write_file(game / kept, "the player's own");
    test::write_file(reference / kept, "the player's own");
  }
  const fs::path result_file = dir_ / "result.txt";
  const pid_t child =
      start_child_sync(game, server.url(),
                       ChildOptions{result_file,
                                    {"TOLM_FAULT_DIR=" + game.string(), "TOLM_FAULT_NO_EXCHANGE=1",
                                     "TOLM_TRACE_FILE=" + (dir_ / "trace.txt").string()},
                                    true});
  ASSERT_GT(child, 0);
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::file_bytes(result_file), "true");
  EXPECT_EQ(tree_differences(folder_tree(game), folder_tree(reference)),
            std::vector<std::string>{});
  // The two renames happened: the old folder stepped aside.
  EXPECT_NE(test::file_bytes(dir_ / "trace.txt").find("/.pack.replaced"), std::string::npos);
#endif
}

// --- full and read-only disks ---------------------------------------------------

// A small file system for the game folder: a real tmpfs where this process
// may mount one (and `real` asks for it), otherwise the disk-faults library in
// the child plays it.
class SmallDisk {
 public:
  // `shown`, when not 0, is the space the disk-faults library shows as the
  // disk's size, more than it lets be written: as if another program filled
  // the disk while the check writes.
  SmallDisk(const fs::path& folder, std::uint64_t size, bool read_only, bool real,
            std::uint64_t shown = 0)
      : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = fmt::format("size={},mode=0755", size);
    mounted_ = real && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (mounted_ && read_only) {
      ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    }
    if (!mounted_) {
      env_ = {"TOLM_FAULT_DIR=" + folder.string()};
      env_.push_back(read_only ? "TOLM_FAULT_READONLY=1"
                               : fmt::format("TOLM_FAULT_SPACE={}", size));
      if (shown != 0) env_.push_back(fmt::format("TOLM_FAULT_SHOWN_SPACE={}", shown));
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  ChildOptions child_options(const fs::path& result) const {
    return ChildOptions{result, env_, !mounted_};
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::vector<std::string> env_;
};

// Files a failed check must not leave: partial downloads, their records,
// temporaries, unpacking folders.
std::vector<std::string> strays(const fs::path& game) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(game)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".download") || name.ends_with(".state") || name.ends_with(".tmp") ||
        name.ends_with(".unpacking") || name.ends_with(".replaced") ||
        name.starts_with("..gver.")) {
      out.push_back(fs::relative(entry.path(), game).string());
    }
  }
  return out;
}

// A full disk ends the check at once, without the five attempts of a network
// fault, with a text that names the folder and what is still to be fetched,
// and leaves nothing half-written. A read-only disk is told apart the same way.
// Where the free space shown at the start would hold the files, the disk
// fills while they are written (the disk-faults library shows more than it
// lets be written); a real tmpfs shows what it has, so nothing is begun.
TEST_F(ClientFilesSyncCrashTest, AFullOrReadOnlyDiskEndsTheCheckAtOnceWithAClearText) {
  constexpr std::uint64_t kDisk = 20 * 1024 * 1024;
  struct Case {
    std::string name;
    bool read_only;
    std::vector<std::pair<std::string, std::string>> files;
    std::string failing;       // the key whose download or unpacking hits the limit
    std::uint64_t needed;      // what the text says is still to be fetched
    std::size_t requests;      // for the failing key: no second attempt
    std::string disk_at = "";  // the small disk's folder in the game folder
    bool filled_while_writing = false;
  };
  const std::string seven = test::random_bytes(7 * 1024 * 1024, 3);
  const std::string big = test::random_bytes(24 * 1024 * 1024, 4);
  // Small to fetch, 30 MiB once unpacked.
  const std::string bomb = test::zip_bytes({{"zeros.bin", std::string(30 * 1024 * 1024, '\0')}});
  const std::vector<Case> cases = {
      // Fetched at once: whichever hits the limit first fails and gives its
      // bytes back, and the other two fit.
      {"a stream fills the disk",
       false,
       {{"a.txt", "alpha\n"}, {"f1.bin", seven}, {"f2.bin", seven}, {"f3.bin", seven}},
       "",
       0,
       0,
       "",
       true},
      {"a segmented file cannot get its size",
       false,
       {{"a.txt", "alpha\n"}, {"big.bin", big}},
       "big.bin",
       big.size(),
       1,  // the probe: the file cannot get its size
       "",
       true},
      {"an archive would unpack beyond the free space",
       false,
       {{"a.txt", "alpha\n"}, {"bomb.zip", bomb}},
       "bomb.zip",
       30 * 1024 * 1024,
       1},
      // `.gver` cannot be written.
      {"a read-only game folder", true, {{"a.txt", "alpha\n"}}, "", 0, 0},
      // A download cannot be written: one request, its size known.
      {"a read-only folder in it",
       true,
       {{"a.txt", "alpha\n"}, {"data/b.bin", "bravo\n"}},
       "data/b.bin",
       0,
       1,
       "data"},
  };
  // Each case on a real tmpfs where one can be mounted, and on the disk the
  // disk-faults library plays.
  for (const bool real : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ContentServer server;
      for (const auto& [key, body] : c.files) server.put(key, body);
      const fs::path game =
          dir_ / fmt::format("game-{}-{}", real ? "tmpfs" : "faults", &c - cases.data());
      const fs::path result_file = dir_ / "result.txt";
      fs::remove(result_file);
      std::string outcome;
      std::string folder_text;
      std::size_t missing = 0;
      {
        SmallDisk disk(c.disk_at.empty() ? game : game / c.disk_at, kDisk, c.read_only, real,
                       c.filled_while_writing ? 4 * kDisk : 0);
        SCOPED_TRACE(disk.mounted() ? "on a tmpfs" : "on the disk of the disk-faults library");
        if (!disk.mounted()) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
          GTEST_SKIP() << "neither a tmpfs nor the disk-faults library";
#endif
        }
        const pid_t child = start_child_sync(game, server.url(), disk.child_options(result_file));
        ASSERT_GT(child, 0);
        const int status = wait_child(child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        outcome = test::file_bytes(result_file);
        EXPECT_EQ(strays(game), std::vector<std::string>{});
        if (c.failing.ends_with(".bin")) {
          EXPECT_FALSE(fs::exists(game / c.failing));
        }
        for (const auto& [key, body] : c.files) {
          if (!fs::exists(game / key)) ++missing;
        }
        if (c.failing == "bomb.zip") {
          EXPECT_FALSE(fs::exists(game / "bomb"));
        }
      }
      folder_text = game.string();
      if (c.filled_while_writing && real) {
        std::uint64_t listed = 0;
        for (const auto& [key, body] : c.files) {
          listed += body.size();
          EXPECT_EQ(server.requests_for(key), 0u) << key;
        }
        const std::string start =
            fmt::format("error:Недостаточно места на диске для папки {}: не хватает ", folder_text);
        EXPECT_TRUE(outcome.starts_with(start)) << outcome;
        const std::string need = fmt::format(" (нужно ещё {:.1f} MiB, свободно ",
                                             static_cast<double>(listed) / (1024.0 * 1024.0));
        EXPECT_NE(outcome.find(need), std::string::npos) << outcome;
        continue;
      }
      if (c.read_only) {
        EXPECT_EQ(outcome,
                  fmt::format("error:Папка {} находится на диске, доступном только для чтения: "
                              "записать файлы игры нельзя. Разрешите запись на этот диск или "
                              "выберите другую папку для игры.",
                              folder_text));
        if (!c.failing.empty()) {
          EXPECT_EQ(server.requests_for(c.failing), c.requests);
        }
        continue;
      }
      const std::string start =
          fmt::format("error:Недостаточно места на диске для папки {}", folder_text);
      EXPECT_TRUE(outcome.starts_with(start)) << outcome;
      if (c.failing.empty()) {
        for (const auto& [key, body] : c.files) EXPECT_EQ(server.requests_for(key), 1u) << key;
        EXPECT_GE(missing, 1u);
        continue;
      }
      // What is missing first, then what is needed and what is free (where
      // the free space shown is what there is).
      const std::string need = fmt::format("нужно ещё {:.1f} MiB, свободно ",
                                           static_cast<double>(c.needed) / (1024.0 * 1024.0));
      if (!c.filled_while_writing) {
        EXPECT_NE(outcome.find(": не хватает "), std::string::npos) << outcome;
      }
      EXPECT_NE(outcome.find(need), std::string::npos) << outcome;
      EXPECT_TRUE(outcome.ends_with(". Освободите место и повторите попытку.")) << outcome;
      EXPECT_EQ(server.requests_for(c.failing), c.requests);
    }
  }
}

// A complete folder on a nearly full disk (1 MiB free, archives of 3 MiB):
// full checks and normal ones, the check of every Play, all go through and
// leave the folder as it was, whether or not the record of its unpacking
// survived. A full check finds the patched `.rfs` to be its backup with the
// patches laid over it and reports no change; a folder whose record was lost
// is read in full and gets the record again; a normal one finds nothing to
// do.
TEST_F(ClientFilesSyncCrashTest, ANearlyFullDiskNeverFailsTheCheckOfACompleteFolder) {
  ContentServer server;
  server.put("a.txt", "alpha\n");
  server.put("maps.zip", test::zip_bytes({{"one.map", test::random_bytes(1024 * 1024, 21)},
                                          {"two.map", test::random_bytes(1024 * 1024, 22)},
                                          {"sub/three.map", test::random_bytes(1024 * 1024, 23)}}));
  server.put("gui/gui.rfs", test::zip_bytes({{"a.txt", "rfs a"}, {"b.txt", "rfs b"}}));
  server.put("patches/001-fix.zip",
             test::zip_bytes({{"docs/fix.txt", "patched"}, {"gui/gui/a.txt", "rfs a, patched"}}),
             Described::listing_only);
  constexpr std::uint64_t kFree = 1024 * 1024;
  for (const bool real : {true, false}) {
    for (const bool record_lost : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}, record {}", real ? "tmpfs" : "faults", record_lost ? "lost" : "kept"));
      const fs::path game = dir_ / fmt::format("game-{}-{}", real, record_lost);
      SmallDisk disk(game, real ? 24 * 1024 * 1024 : kFree, false, real);
      if (real && !disk.mounted()) continue;  // the disk-faults library plays it below
      if (!disk.mounted()) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
        GTEST_SKIP() << "neither a tmpfs nor the disk-faults library";
#endif
      }
      auto installed = sync(game, server);
      ASSERT_TRUE(installed) << installed.error();
      test::write_file(game / "maps" / "kept.txt", "the player's own");
      if (record_lost) fs::remove(game / ".maps.unpacked");
      if (disk.mounted()) {
        // What is left beyond 1 MiB is taken.
        const auto free = free_space(game);
        ASSERT_TRUE(free.has_value());
        ASSERT_GT(*free, kFree);
        test::write_file(game / "filler.bin", std::string(*free - kFree, '\0'));
      }
      // A lost record is written again.
      auto expected = folder_tree(game);
      expected.erase(".maps.unpacked");
      const fs::path result_file = dir_ / "result.txt";
      for (const bool full : {true, false, true, false, false}) {
        SCOPED_TRACE(full ? "a full check" : "a normal check");
        ChildOptions options = disk.child_options(result_file);
        if (full) options.env.push_back("TOLM_SYNC_CHILD_FULL=1");
        fs::remove(result_file);
        const pid_t child = start_child_sync(game, server.url(), options);
        ASSERT_GT(child, 0);
        const int status = wait_child(child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(test::file_bytes(result_file), "false");
        auto got = folder_tree(game);
        got.erase(".maps.unpacked");
        EXPECT_EQ(tree_differences(got, expected), std::vector<std::string>{});
        EXPECT_EQ(test::file_bytes(game / "maps" / "kept.txt"), "the player's own");
        EXPECT_TRUE(fs::exists(game / ".maps.unpacked"));
        EXPECT_EQ(strays(game), std::vector<std::string>{});
      }
    }
  }
}

// A complete, patched folder whose `.rfs` is large (100 MB, and its backup)
// on a tmpfs with about 10 MiB, then 1 MiB free: a full check finds the
// `.rfs` to be its backup with the patches laid over it and needs no room to
// restore and patch it again; a full check that cannot finish drops nothing
// `.gver` records; no check after them fails, and none changes the folder.
TEST_F(ClientFilesSyncCrashTest, ALargePatchedRfsOnANearlyFullDiskNeverLocksThePlayerOut) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::size_t kEntry = 25'000'000;
  ContentServer server;
  server.put("a.txt", "alpha\n");
  {
    std::vector<test::RawZipEntry> entries = {{.name = "a.txt", .data = "rfs a"},
                                              {.name = "b.txt", .data = "rfs b"}};
    for (int i = 0; i < 4; ++i) {
      entries.push_back({.name = fmt::format("big{}.bin", i),
                         .data = test::random_bytes(kEntry, 40 + static_cast<std::uint64_t>(i))});
    }
    server.put("gui/gui.rfs", test::build_raw_zip(entries));
  }
  server.put("patches/001-fix.zip",
             test::zip_bytes({{"docs/fix.txt", "patched"}, {"gui/gui/a.txt", "rfs a, patched"}}),
             Described::listing_only);
  const fs::path game = dir_ / "game";
  SmallDisk disk(game, 400 * kMiB, false, true);
  if (!disk.mounted()) {
    GTEST_SKIP() << "no tmpfs could be mounted for the game folder (mounting one needs root)";
  }
  auto installed = sync(game, server);
  ASSERT_TRUE(installed) << installed.error();
  const std::uint64_t rfs_size = fs::file_size(game / "backups/gui/gui.rfs");
  ASSERT_GE(rfs_size, 4 * kEntry);
  ASSERT_GT(fs::file_size(game / "gui/gui.rfs"), rfs_size);  // patched
  const VerifiedFilesCache recorded = read_gver(game / ".gver");
  ASSERT_TRUE(recorded.contains("gui/gui.rfs"));
  ASSERT_TRUE(recorded.contains("patches/001-fix.zip"));
  const auto expected = folder_tree(game);
  const auto rfs_written = fs::last_write_time(game / "gui/gui.rfs");
  const auto rfs_length = fs::file_size(game / "gui/gui.rfs");

  enum class Check { full, normal, full_cut_short };
  for (const std::uint64_t left : {10 * kMiB, kMiB}) {
    SCOPED_TRACE(fmt::format("{} bytes free", left));
    const auto free = free_space(game);
    ASSERT_TRUE(free.has_value());
    ASSERT_GT(*free, left);
    test::write_file(game / fmt::format("filler-{}.bin", left), std::string(*free - left, '\0'));
    for (const Check check : {Check::full, Check::normal, Check::full_cut_short, Check::normal}) {
      SCOPED_TRACE(check == Check::normal ? "a normal check"
                   : check == Check::full ? "a full check"
                                          : "a full check whose listing fails");
      if (check == Check::full_cut_short) {
        server.server().add_fault("/client/", test::Fault::status(404));
      }
      auto result = sync_client_files(game, server.url(), std::make_shared<RunControl>(), reporter_,
                                      check != Check::normal, options_);
      server.server().clear_faults();
      if (check == Check::full_cut_short) {
        EXPECT_FALSE(result);
      } else {
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(*result);
      }
      EXPECT_EQ(read_gver(game / ".gver"), recorded);
      EXPECT_EQ(fs::last_write_time(game / "gui/gui.rfs"), rfs_written);
      EXPECT_EQ(fs::file_size(game / "gui/gui.rfs"), rfs_length);
      EXPECT_EQ(strays(game), std::vector<std::string>{});
    }
    // The whole folder once a round, as reading every entry of the archive
    // takes a while.
    auto got = folder_tree(game);
    got.erase(fmt::format("filler-{}.bin", left));
    if (left == kMiB) got.erase(fmt::format("filler-{}.bin", 10 * kMiB));
    EXPECT_EQ(tree_differences(got, expected), std::vector<std::string>{});
  }
  base::log_info("test: .rfs {} bytes, its backup as large, checked with 10 MiB and 1 MiB free",
                 rfs_size);
}

// Before the first byte the repair compares what the queue still lacks with
// the free space: 100 MB to fetch with 40 MiB free ends at once with the text
// of a full disk, and nothing is fetched; what an earlier run left on disk
// counts, so the same files fit a disk that holds them with 40 MB of them
// there already.
TEST_F(ClientFilesSyncCrashTest, WhatCannotFitIsNotBegun) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::size_t kOnDisk = 40'000'000;
  ContentServer server;
  const std::string big = test::random_bytes(60'000'000, 51);
  server.put("big.bin", big);
  server.put("other.bin", test::random_bytes(40'000'000, 52));
  struct Case {
    std::string name;
    std::uint64_t disk;
    bool earlier_run;
  };
  const std::vector<Case> cases = {{"nothing on disk yet", 40 * kMiB, false},
                                   {"40 MB from an earlier run", 97 * kMiB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path game = dir_ / fmt::format("game-{}", c.earlier_run);
    SmallDisk disk(game, c.disk, false, true);
    if (!disk.mounted()) {
      GTEST_SKIP() << "no tmpfs could be mounted for the game folder (mounting one needs root)";
    }
    if (c.earlier_run) {
      const fs::path partial = partial_download_path(game / "big.bin");
      test::write_file(partial, big.substr(0, kOnDisk));
      save_partial_state(partial, PartialState{big.size(), {kOnDisk}});
    }
    server.server().clear_requests();
    auto result = sync(game, server);
    if (c.earlier_run) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(test::file_bytes(game / "big.bin"), big);
      continue;
    }
    ASSERT_FALSE(result);
    const std::uint64_t free = *free_space(game);
    EXPECT_EQ(result.error(),
              fmt::format("Недостаточно места на диске для папки {}: не хватает {:.1f} MiB "
                          "(нужно ещё 95.4 MiB, свободно {:.1f} MiB). Освободите место и "
                          "повторите попытку.",
                          game.string(), static_cast<double>(100'000'000 - free) / kMiB,
                          static_cast<double>(free) / kMiB));
    EXPECT_EQ(server.file_requests(), 0u);
    EXPECT_EQ(strays(game), std::vector<std::string>{});
  }
}

// A file that replaces one of its size adds nothing once it is in place:
// the queue needs room only for the files on their way at once, beside those
// they replace. 60 files of 5 MB replaced with 190 MB free, and 200 of 64 KiB
// with 4 MiB free, are installed; with 35 MB free the 60 files are not begun,
// and the text gives the 40 MB that eight of them on their way at once need.
TEST_F(ClientFilesSyncCrashTest, ReplacedFilesNeedRoomOnlyForThoseOnTheirWay) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::size_t files;
    std::size_t size;
    std::uint64_t free;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"60 files of 5 MB, 190 MB free", 60, 5'000'000, 190'000'000, true},
      {"200 files of 64 KiB, 4 MiB free", 200, 64 * 1024, 4 * kMiB, true},
      {"60 files of 5 MB, 35 MB free", 60, 5'000'000, 35'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentServer server;
    const fs::path game = dir_ / fmt::format("game-{}", &c - cases.data());
    const std::uint64_t blocks = (c.size + 4095) / 4096 * 4096;
    SmallDisk disk(game, c.files * blocks + c.free + 2 * kMiB, false, true);
    if (!disk.mounted()) {
      GTEST_SKIP() << "no tmpfs could be mounted for the game folder (mounting one needs root)";
    }
    // Each version of a file differs from the other in one byte; `.gver`
    // records the old ones.
    const std::string common = test::random_bytes(c.size, 71);
    std::vector<std::pair<std::string, std::string>> bodies;  // key, MD5 of the new version
    VerifiedFilesCache records;
    for (std::size_t i = 0; i < c.files; ++i) {
      std::string body = common;
      const std::string tag = fmt::format("{:08}", i);
      body.replace(0, tag.size(), tag);
      std::string old = body;
      old[tag.size()] = static_cast<char>(~old[tag.size()]);
      const std::string key = fmt::format("data/f{:03}.bin", i);
      test::write_file(game / key, old);
      records.insert_or_assign(key, test::md5_hex(old));
      bodies.emplace_back(key, test::md5_hex(body));
      server.put(key, std::move(body));
    }
    ASSERT_FALSE(write_gver(game / ".gver", records));
    const auto free = free_space(game);
    ASSERT_TRUE(free.has_value());
    ASSERT_GT(*free, c.free);
    test::write_file(game / "filler.bin", std::string(*free - c.free, '\0'));

    auto result = sync(game, server);
    if (c.fits) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(*result);
      for (const auto& [key, md5] : bodies)
        EXPECT_EQ(test::md5_hex(test::file_bytes(game / key)), md5);
      EXPECT_EQ(strays(game), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(result);
    const std::uint64_t left = *free_space(game);
    EXPECT_EQ(result.error(),
              fmt::format("Недостаточно места на диске для папки {}: не хватает {:.1f} MiB "
                          "(нужно ещё 38.1 MiB, свободно {:.1f} MiB). Освободите место и "
                          "повторите попытку.",
                          game.string(), static_cast<double>(40'000'000 - left) / kMiB,
                          static_cast<double>(left) / kMiB));
    EXPECT_EQ(server.file_requests(), 0u);
  }
}

// A full check of an intact folder unpacks nothing and says the files are up
// to date; so does a normal one after `.gver` was lost, which lays the
// patches again over what holds them and records the lines again: no file
// changed, no configuration to lay again.
TEST_F(ClientFilesSyncCrashTest, AFullCheckOfAnIntactFolderChangesNothing) {
  ContentServer server;
  server.put("a.txt", "alpha\n");
  server.put("maps.zip", test::zip_bytes({{"one.map", "map one"}, {"sub/two.map", "map two"}}));
  server.put("patches/001-fix.zip", test::zip_bytes({{"docs/fix.txt", "patched"}}),
             Described::listing_only);
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  auto installed = sync(game, server);
  ASSERT_TRUE(installed) << installed.error();
  const auto before = folder_tree(game);
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "a full check" : "a normal check without .gver");
    if (!full) fs::remove(game / ".gver");
    channel_->clear();
    auto result = sync_client_files(game, server.url(), std::make_shared<RunControl>(), reporter_,
                                    full, options_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    ASSERT_FALSE(channel_->messages().empty());
    EXPECT_EQ(channel_->messages().back().text, "Файлы игры актуальны");
    EXPECT_EQ(tree_differences(folder_tree(game), before), std::vector<std::string>{});
  }
}

// A check that fails again and again after the patches went through (here a
// file stands where a patch copies a folder) never patches an `.rfs` that
// holds them already, so its size stays; a full check that restored it from
// its backup patches it again even though an archive cannot be unpacked.
TEST_F(ClientFilesSyncCrashTest, RepeatedFailuresNeitherGrowNorUnpatchAnRfs) {
  ContentServer server;
  server.put("a.txt", "alpha\n");
  server.put("gui/gui.rfs", test::zip_bytes({{"a.txt", "rfs a"}, {"b.txt", "rfs b"}}));
  server.put("patches/001-fix.zip",
             test::zip_bytes({{"gui/gui/a.txt", test::random_bytes(256 * 1024, 31)},
                              {"gui/gui/new.txt", "new entry"},
                              {"docs/fix.txt", "patched"}}),
             Described::listing_only);
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  auto installed = sync(game, server);
  ASSERT_TRUE(installed) << installed.error();
  const auto patched_size = fs::file_size(game / "gui/gui.rfs");
  const auto patched = folder_tree(game).at("gui/gui.rfs");
  ASSERT_NE(patched.find(" new.txt="), std::string::npos) << patched;

  // From now on a new patch cannot copy its folder, and later an archive
  // cannot be unpacked either (its data fails its CRC).
  server.put("patches/002-more.zip", test::zip_bytes({{"zz/more.txt", "more"}}),
             Described::listing_only);
  test::write_file(game / "zz", "a file in the way");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    if (round == 3) {
      server.put("bad.zip", test::build_raw_zip({{.name = "x.txt", .data = "x", .crc = 1}}));
    }
    const bool full = round % 2 == 1;
    auto result = sync_client_files(game, server.url(), std::make_shared<RunControl>(), reporter_,
                                    full, options_);
    EXPECT_FALSE(result);
    EXPECT_EQ(fs::file_size(game / "gui/gui.rfs"), patched_size);
    EXPECT_EQ(folder_tree(game).at("gui/gui.rfs"), patched);
  }
}

// A full check whose repair fails after it restored a patched `.rfs` from
// its backup lays the patches over it again before it ends.
TEST_F(ClientFilesSyncCrashTest, ARepairThatFailsAfterRestoringAnRfsPatchesItAgain) {
  ContentServer server;
  server.put("gui/gui.rfs", test::zip_bytes({{"a.txt", "rfs a"}, {"b.txt", "rfs b"}}));
  server.put("patches/001-fix.zip", test::zip_bytes({{"gui/gui/a.txt", "rfs a, patched"}}),
             Described::listing_only);
  server.put("z.bin", "zulu\n");
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  auto installed = sync(game, server);
  ASSERT_TRUE(installed) << installed.error();
  const auto patched = folder_tree(game).at("gui/gui.rfs");

  // z.bin is now wrong on disk and the server sends it wrong every time.
  test::write_file(game / "z.bin", "ZULU\n");
  server.serve_instead("z.bin", "ZULU\n");
  auto result = sync_client_files(game, server.url(), std::make_shared<RunControl>(), reporter_,
                                  true, options_);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("z.bin"), std::string::npos) << result.error();
  EXPECT_EQ(folder_tree(game).at("gui/gui.rfs"), patched);
}

// --- durability ----------------------------------------------------------------

// The calls the check made, traced by the disk-faults library: a file is
// renamed over its place (never deleted first) only once its data is on
// disk, its name is on disk before any `.gver` that lists it takes its
// place, and archives and patches are listed only after everything they
// wrote was synced.
TEST_F(ClientFilesSyncCrashTest, GverListsOnlyFilesWhoseDataIsOnDisk) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
  GTEST_SKIP() << "the disk-faults library is not built";
#else
  ContentServer server;
  put_version_1(server);
  server.put("z/new.bin", test::random_bytes(200'000, 12));
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  test::write_file(game / "a.txt", "an old a.txt, replaced");
  const fs::path trace_file = dir_ / "trace.txt";
  const fs::path result_file = dir_ / "result.txt";
  const pid_t child = start_child_sync(
      game, server.url(),
      ChildOptions{result_file,
                   {"TOLM_FAULT_DIR=" + game.string(), "TOLM_TRACE_FILE=" + trace_file.string()},
                   true});
  ASSERT_GT(child, 0);
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(test::file_bytes(result_file), "true");

  std::vector<std::vector<std::string>> calls;
  std::istringstream lines(test::file_bytes(trace_file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> call;
    for (std::string word; words >> word;) call.push_back(word);
    if (!call.empty()) calls.push_back(std::move(call));
  }
  ASSERT_FALSE(calls.empty());

  const std::map<std::string, std::string> files = {{"a.txt", "a.txt"},
                                                    {"data/bin/tool.dat", "data/bin/tool.dat"},
                                                    {"readme.md", "readme.md"},
                                                    {"gui/gui.rfs", "gui/gui.rfs"},
                                                    {"z/new.bin", "z/new.bin"}};
  const std::set<std::string> unpacked = {"maps.zip", "pack.zip", "patches/001-fix.zip"};
  std::set<std::string> listed;
  for (std::size_t at = 0; at < calls.size(); ++at) {
    const auto& call = calls[at];
    if (call[0] == "unlink") {
      for (const auto& [key, path] : files) {
        EXPECT_NE(call[1], (game / path).string()) << "deleted before its replacement";
      }
    }
    if (call[0] != "gver") continue;
    for (std::size_t k = 1; k < call.size(); ++k) {
      const std::string& key = call[k];
      if (key == "-" || !listed.insert(key).second) continue;  // "-": an empty `.gver`
      SCOPED_TRACE(key);
      if (unpacked.contains(key)) {
        const bool synced = std::any_of(calls.begin(), calls.begin() + at,
                                        [](const auto& c) { return c[0] == "syncfs"; });
        EXPECT_TRUE(synced) << "listed before what it unpacked was synced";
        continue;
      }
      const auto file = files.find(key);
      ASSERT_NE(file, files.end());
      const std::string path = (game / file->second).string();
      // The last time it was put in place before this listing, and a sync of
      // its data under the name it came from before that, since it was last
      // put in place: the name never holds data that is not on disk.
      std::optional<std::size_t> placed;
      std::size_t placed_before = 0;
      for (std::size_t i = 0; i < at; ++i) {
        if (calls[i][0] == "rename" && calls[i].size() == 3 && calls[i][2] == path) {
          if (placed) placed_before = *placed + 1;
          placed = i;
        }
      }
      ASSERT_TRUE(placed.has_value()) << "listed before it was put in place";
      const std::string& source = calls[*placed][1];
      const bool synced =
          std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(placed_before),
                      calls.begin() + static_cast<std::ptrdiff_t>(*placed),
                      [&](const auto& c) { return c[0] == "fdatasync" && c[1] == source; });
      EXPECT_TRUE(synced) << "put in place before its data was synced";
      // And its name: a flush of its folder, or of the whole file system.
      const std::string folder = fs::path(path).parent_path().string();
      const bool named = std::any_of(
          calls.begin() + *placed, calls.begin() + at,
          [&](const auto& c) { return (c[0] == "fsync" && c[1] == folder) || c[0] == "syncfs"; });
      EXPECT_TRUE(named) << "listed before its name was synced";
    }
  }
  for (const auto& [key, path] : files) EXPECT_TRUE(listed.contains(key)) << key;
  for (const auto& key : unpacked) EXPECT_TRUE(listed.contains(key)) << key;
#endif
}

// A check deletes only what it found: a partial download or its record that
// the reading of a file's folder did not show is not deleted on the chance,
// neither by a repair nor by a full check that finds every file current anew.
TEST_F(ClientFilesSyncCrashTest, ACheckDeletesNothingItDidNotFind) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
  GTEST_SKIP() << "the disk-faults library is not built";
#else
  ContentServer server;
  for (int i = 0; i < 12; ++i) {
    server.put(fmt::format("d{}/f{}.bin", i % 3, i), test::random_bytes(1000 + i, 60 + i));
  }
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  auto installed = sync(game, server);
  ASSERT_TRUE(installed) << installed.error();
  fs::remove(game / "d0/f0.bin");
  fs::remove(game / "d1/f4.bin");

  const fs::path trace_file = dir_ / "trace.txt";
  const fs::path result_file = dir_ / "result.txt";
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full check" : "a check that repairs two files");
    fs::remove(trace_file);
    std::vector<std::string> env = {"TOLM_FAULT_DIR=" + game.string(),
                                    "TOLM_TRACE_FILE=" + trace_file.string()};
    if (full) env.push_back("TOLM_SYNC_CHILD_FULL=1");
    const pid_t child = start_child_sync(game, server.url(), ChildOptions{result_file, env, true});
    ASSERT_GT(child, 0);
    const int status = wait_child(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::file_bytes(result_file), full ? "false" : "true");
    std::vector<std::string> deletions;
    std::istringstream lines(test::file_bytes(trace_file));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("unlink ")) deletions.push_back(line);
    }
    EXPECT_EQ(deletions, std::vector<std::string>{});
  }
  EXPECT_EQ(test::file_bytes(game / "d1/f4.bin"), test::random_bytes(1004, 64));
#endif
}

// --- what a check has found ---------------------------------------------------

// A check of `game` in a child with the disk-faults library over it and
// `env` added: "true", "false" or "error:" and the text, or "killed".
std::string child_check(const fs::path& game, const ContentServer& server,
                        std::vector<std::string> env, const fs::path& result_file) {
  env.push_back("TOLM_FAULT_DIR=" + game.string());
  fs::remove(result_file);
  const pid_t child = start_child_sync(game, server.url(), ChildOptions{result_file, env, true});
  if (child <= 0) return "no child";
  const int status = wait_child(child);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "killed";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fmt::format("the child ended with status {}", status);
  }
  return test::file_bytes(result_file);
}

// A full check that finds a file changed within its size has that on disk
// before it reads on: killed while it reads the next file, or on a disk that
// is full when it first saves `.gver`, the next normal check (which cannot
// tell that file by its size) still fetches it again.
TEST_F(ClientFilesSyncCrashTest, AFullCheckStoppedWhileItReadsKeepsWhatItFound) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
  GTEST_SKIP() << "the disk-faults library is not built";
#else
  ContentServer server;
  const std::string body = test::random_bytes(6000, 81);
  server.put("data/d.bin", body);
  server.put("a.txt", "alpha\n");
  struct Case {
    std::string name;
    std::string stop;
    std::string how;
  };
  const std::vector<Case> cases = {
      {"killed as it reads the next file", "read of a.txt at MiB 0", "kill"},
      {"the disk full at its first save", "create of ..gver.*", "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path game = dir_ / fmt::format("game-{}", &c - cases.data());
    fs::create_directories(game);
    auto installed = sync(game, server);
    ASSERT_TRUE(installed) << installed.error();
    std::string damaged = body;
    damaged[3000] = static_cast<char>(~damaged[3000]);
    test::write_file(game / "data/d.bin", damaged);
    const std::string stopped = child_check(
        game, server,
        {"TOLM_SYNC_CHILD_FULL=1", "TOLM_FAULT_STOP=" + c.stop, "TOLM_FAULT_STOP_HOW=" + c.how},
        dir_ / "result.txt");
    EXPECT_TRUE(stopped == "killed" || stopped.starts_with("error:")) << stopped;
    auto recovered = sync(game, server);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(test::file_bytes(game / "data/d.bin"), body);
  }
#endif
}

// An archive's folder that a full check found changed within a file's size
// stays found wherever its unpacking stops: killed, or on a full disk, as the
// unpacking begins, the next normal check unpacks it again.
TEST_F(ClientFilesSyncCrashTest, AnArchiveFolderFoundWrongStaysFoundWhereverItsUnpackingStops) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
  GTEST_SKIP() << "the disk-faults library is not built";
#else
  ContentServer server;
  server.put("a.txt", "alpha\n");
  server.put("maps.zip", test::zip_bytes({{"one.map", "map one"}, {"sub/two.map", "map two"}}));
  for (const std::string how : {"kill", "full"}) {
    SCOPED_TRACE(how);
    const fs::path game = dir_ / ("game-" + how);
    fs::create_directories(game);
    auto installed = sync(game, server);
    ASSERT_TRUE(installed) << installed.error();
    test::write_file(game / "maps/one.map", "MAP ONE");
    const std::string stopped =
        child_check(game, server,
                    {"TOLM_SYNC_CHILD_FULL=1", "TOLM_FAULT_STOP=mkdir of .maps.unpacking",
                     "TOLM_FAULT_STOP_HOW=" + how},
                    dir_ / "result.txt");
    EXPECT_TRUE(stopped == "killed" || stopped.starts_with("error:")) << stopped;
    auto recovered = sync(game, server);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(test::file_bytes(game / "maps/one.map"), "map one");
  }
#endif
}

// A listed name holds the bytes that were there before or new ones already on
// disk: a flush that fails (its file's bytes lost) or a flush of a folder or
// of the file system that fails ends the check with the disk's text, and the
// next check records nothing it did not bring to disk.
TEST_F(ClientFilesSyncCrashTest, AFlushThatFailsEndsTheCheckWithTheDisksText) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
  GTEST_SKIP() << "the disk-faults library is not built";
#else
  const std::string fresh = test::random_bytes(200'000, 82);
  for (const std::string stop : {"fdatasync of z/new.bin*", "fsync of z", "syncfs of ."}) {
    SCOPED_TRACE(stop);
    ContentServer server;
    server.put("a.txt", "alpha\n");
    const fs::path game = dir_ / fmt::format("game-{}", stop.substr(0, 5));
    fs::create_directories(game);
    auto installed = sync(game, server);
    ASSERT_TRUE(installed) << installed.error();
    // A new file the listing alone names (known by its size), a new archive.
    server.put("z/new.bin", fresh, Described::listing_only);
    server.put("maps.zip", test::zip_bytes({{"one.map", "map one"}}));
    const std::string stopped = child_check(
        game, server, {"TOLM_FAULT_STOP=" + stop, "TOLM_FAULT_STOP_HOW=eio"}, dir_ / "result.txt");
    EXPECT_TRUE(stopped.starts_with("error:")) << stopped;
    EXPECT_NE(stopped.find(base::system_error_text(EIO)), std::string::npos) << stopped;
    auto recovered = sync(game, server);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(test::file_bytes(game / "z/new.bin"), fresh);
    EXPECT_EQ(test::file_bytes(game / "maps/one.map"), "map one");
  }
#endif
}

// A folder of the game that can be searched but not listed (mode 0311): a
// normal check of a complete folder looks at its files one by one and
// fetches nothing.
TEST_F(ClientFilesSyncCrashTest, ANormalCheckOfAFolderItCannotListFetchesNothing) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
  GTEST_SKIP() << "the disk-faults library is not built";
#else
  ContentServer server;
  server.put("a.txt", "alpha\n");
  server.put("data/b.bin", test::random_bytes(3000, 83));
  server.put("data/c.bin", test::random_bytes(2000, 84), Described::listing_only);
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  auto installed = sync(game, server);
  ASSERT_TRUE(installed) << installed.error();
  const auto before = folder_tree(game);
  server.server().clear_requests();
  EXPECT_EQ(child_check(game, server, {"TOLM_FAULT_UNLISTABLE=data"}, dir_ / "result.txt"),
            "false");
  EXPECT_EQ(server.file_requests(), 0u);
  EXPECT_EQ(tree_differences(folder_tree(game), before), std::vector<std::string>{});
#endif
}

// A check that can make no thread of its own goes on with the one it runs
// on: the repair fetches its files one at a time, and the flushes are made
// one after another.
TEST_F(ClientFilesSyncCrashTest, ACheckThatCannotMakeThreadsGoesOnWithFewer) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
  GTEST_SKIP() << "the disk-faults library is not built";
#else
  ContentServer server;
  for (int i = 0; i < 10; ++i) {
    server.put(fmt::format("d/f{}.bin", i), test::random_bytes(5000 + i, 90 + i));
  }
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  EXPECT_EQ(child_check(game, server, {"TOLM_SYNC_CHILD_NO_THREADS=1"}, dir_ / "result.txt"),
            "true");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(test::file_bytes(game / fmt::format("d/f{}.bin", i)),
              test::random_bytes(5000 + i, 90 + i));
  }
#endif
}

// A full disk at a save of `.gver`, or while an `.rfs` is patched, says what
// is missing and what it needed, not only what is free.
TEST_F(ClientFilesSyncCrashTest, AFullDiskAtASaveOrInThePatcherSaysWhatItNeeds) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
  GTEST_SKIP() << "the disk-faults library is not built";
#else
  ContentServer server;
  server.put("a.txt", "alpha\n");
  server.put("gui/gui.rfs", test::zip_bytes({{"a.txt", "rfs a"}, {"b.txt", "rfs b"}}));
  server.put("patches/001-fix.zip", test::zip_bytes({{"gui/gui/a.txt", "rfs a, patched"}}),
             Described::listing_only);
  for (const std::string stop : {"create of ..gver.*", "create of gui/gui.rfs.patching"}) {
    SCOPED_TRACE(stop);
    const fs::path game = dir_ / fmt::format("game-{}", stop.substr(10, 3));
    fs::create_directories(game);
    const std::string stopped = child_check(
        game, server, {"TOLM_FAULT_STOP=" + stop, "TOLM_FAULT_STOP_HOW=full"}, dir_ / "result.txt");
    EXPECT_TRUE(stopped.starts_with("error:Недостаточно места на диске для папки ")) << stopped;
    EXPECT_NE(stopped.find(": не хватает "), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("(нужно ещё "), std::string::npos) << stopped;
    EXPECT_NE(stopped.find(", свободно 0 B). "), std::string::npos) << stopped;
  }
#endif
}

}  // namespace
}  // namespace tolm::files
