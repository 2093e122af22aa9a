// The file check stopped at every point where it can stop, as storage
// engines are tested for crash safety: a cancel after each progress message,
// a failure of each request, and, in child processes with the disk-faults
// library, a kill before each named step in the game folder (a file created,
// written or read in each of its MiB or at its end, renamed, deleted or
// flushed, `.gver` saved: "rename of a.bin.download", "save of .gver #2",
// "read of data/b.bin at its end"), a full disk from each step that takes
// room, and a flush that fails at each flush (the file's bytes that were to
// reach the disk lost). After each stop: every line of `.gver` against the
// file it names, then a normal check, then the folder against what an
// uninterrupted check leaves. A full check's stop may leave damage it had not
// looked at yet, which no normal check can see (a file changed within its
// size, an archive's folder): damage it had looked at stays found.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "download_fixtures.hpp"
#include "files/client_files_sync.hpp"
#include "files/verified_cache.hpp"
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

struct DistributedFile {
  std::string key;
  std::string body;
  Described described = Described::both;
};
using Distribution = std::vector<DistributedFile>;

std::vector<std::pair<std::string, std::string>> maps_entries(int version) {
  if (version == 1) return {{"one.map", "map one"}, {"sub/two.map", "map two"}};
  return {{"one.map", "map one, version 2"}, {"three.map", "map 3"}};
}

// Plain files (one of the same size in both versions), a listed file the
// patch lays its own copy over, an `.rfs` it patches, an archive whose folder
// it adds a file to; with `big`, a file of 16 MiB, fetched in ranges, of the
// same size in both versions.
Distribution distribution(int version, bool big) {
  Distribution files = {
      {"a.txt", version == 1 ? "alpha\n" : "alpha, version 2\n"},
      {"data/b.bin", test::random_bytes(3000, 61)},
      {"data/same.bin", test::random_bytes(3000, 64)},
      {"data/v.bin", test::random_bytes(3000, 70 + version)},
      {"bin/x.dll", test::random_bytes(2000, 62)},
      {"gui/gui.rfs", test::zip_bytes({{"a.txt", "rfs a"}, {"b.txt", "rfs b"}})},
      {"maps.zip", test::zip_bytes(maps_entries(version))},
      {"patches/001-fix.zip",
       test::zip_bytes({{"gui/gui/a.txt", "rfs a, patched"},
                        {"bin/x.dll", test::random_bytes(1500, 63)},
                        {"docs/fix.txt", "patched"},
                        {"maps/extra.txt", "laid by the patch"}}),
       Described::listing_only},
  };
  if (big) files.push_back({"data/big.bin", test::random_bytes(16 * 1024 * 1024, 64 + version)});
  return files;
}

// What the patch writes: these hold its bytes while its line stands.
const std::vector<std::string> kPatched = {"gui/gui.rfs", "bin/x.dll", "docs/fix.txt",
                                           "maps/extra.txt"};

enum class Start {
  damaged_in_place,  // files cut short, changed within their size or replaced behind `.gver`'s back
  rfs_unpatched,     // the `.rfs` put back as its backup, without the patch
  rfs_and_dll_gone,  // the `.rfs` and the file the patch lays over deleted
  older_version,     // a complete folder of version 1, the server at 2
};

struct Scenario {
  const char* name;  // as a test's name
  Start start;
  bool full;
  // The file of 16 MiB is part of the distribution, and the only one an
  // update changes.
  bool big = false;
  // After each stop the server also goes back to version 1 (the update is
  // withdrawn), and a copy of the stopped folder is checked against it.
  bool withdrawn = false;
  // A folder every check can search but not list.
  const char* unlistable = nullptr;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

const Scenario kScenarios[] = {
    {"FullCheckOfAFolderDamagedInPlace", Start::damaged_in_place, true},
    {"FullCheckOfAFolderWhoseRfsLostItsPatch", Start::rfs_unpatched, true},
    {"NormalCheckThatRestoresAnRfs", Start::rfs_and_dll_gone, false},
    {"NormalCheckOfAnUpdateLaterWithdrawn", Start::older_version, false, false, true},
    {"NormalCheckOfAnUpdateInAFolderItCannotList", Start::older_version, false, false, false,
     "data"},
    {"NormalCheckOfAnUpdateOfAFileOf16MiB", Start::older_version, false, true},
};

// A third of the file stays.
void cut(const fs::path& file) {
  fs::resize_file(file, fs::file_size(file) / 3);
}

// Cancels the check when the `at`-th progress message is sent (never for 0),
// and notes whether the unpacking began.
class CancellingChannel final : public ProgressChannel {
 public:
  CancellingChannel(std::shared_ptr<RunControl> control, std::size_t at)
      : control_(std::move(control)), at_(at) {}
  bool send(const std::string& message) override {
    if (message.find("Распаковка архивов") != std::string::npos) unpacking_ = true;
    if (sent_.fetch_add(1) + 1 == at_) control_->cancel();
    return true;
  }
  std::size_t sent() const { return sent_.load(); }
  bool unpacking() const { return unpacking_.load(); }

 private:
  std::shared_ptr<RunControl> control_;
  std::size_t at_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> unpacking_{false};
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

  void put(const Distribution& files) {
    for (const auto& file : files) server_.put(file.key, file.body, file.described);
  }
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
  put(distribution(1, false));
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

// A normal check that only records again the line of a patch that is laid
// already (a `.gver` that lost it) changes no file: it says the files are
// current, and nothing is laid again after it.
TEST_F(PatchedFolderTest, ANormalCheckThatOnlyRecordsLinesAgainReportsNoChange) {
  put(distribution(1, false));
  const fs::path game = dir_ / "game";
  install(game);
  if (HasFatalFailure()) return;
  const Tree before = folder_tree(game);
  VerifiedFilesCache lines = read_gver(game / kVerifiedCacheFileName);
  ASSERT_EQ(lines.erase("patches/001-fix.zip"), 1u);
  ASSERT_TRUE(save_gver(game / kVerifiedCacheFileName, lines));
  server_.server().clear_requests();

  auto result = check(game, false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(server_.file_requests(), 0u);
  EXPECT_EQ(tree_differences(folder_tree(game), before), std::vector<std::string>{});
}

// What the stopped check had looked at of the damage of the start, told by
// the trace of its calls. A damaged file it had read and gone on from to read
// another, and of those the ones it had read to their end: those it has
// judged, and what it found there stays found. An archive's folder, once it
// had read a file of it to its end and then changed anything (its finding
// is recorded by a change: the record beside the folder goes). Whether the
// patch is laid is judged over every file it writes and their backups at
// once: an item counts for that once the check has gone on to read a file
// none of them.
struct Looked {
  std::set<std::string> read;
  std::set<std::string> whole;
  std::set<std::string> patch_judged;
  bool operator<(const Looked& other) const {
    return std::tie(read, whole, patch_judged) <
           std::tie(other.read, other.whole, other.patch_judged);
  }
};

// What one stop left, as the oracle needs it.
struct StopOutcome {
  std::string name;  // what stopped the check
  Looked looked;
  // The check's own end, where it had one: "" for success, else its error.
  std::optional<std::string> ended;
  bool met = true;  // the stop was met
  bool flush_failed = false;
};

// What a trace of a stopped check's reads tells it had looked at.
Looked looked_in_trace(const fs::path& trace, const fs::path& game,
                       const std::set<std::string>& damaged) {
  const std::set<std::string> patch_files = {"gui/gui.rfs",    "backups/gui/gui.rfs",
                                             "bin/x.dll",      "docs/fix.txt",
                                             "maps/extra.txt", "patches/001-fix.zip"};
  const auto item_of = [&](const std::string& relative) -> std::optional<std::string> {
    for (const std::string& item : damaged) {
      if (relative == item || relative.starts_with(item + "/")) return item;
    }
    return std::nullopt;
  };
  Looked looked;
  std::map<std::string, bool> reading;   // items being read: whether read to an end
  std::set<std::string> awaiting_patch;  // items read, the patch not judged yet
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string what;
    std::string path;
    words >> what >> path;
    const std::string relative = fs::path(path).lexically_relative(game).generic_string();
    const auto item = item_of(relative);
    if (what == "read-end") {
      if (item) reading[*item] = true;
      continue;
    }
    const bool read_start = what == "read-start";
    for (auto it = reading.begin(); it != reading.end();) {
      const bool folder = it->first == "maps";
      if ((item && *item == it->first) || (!read_start && !folder)) {
        ++it;
        continue;
      }
      looked.read.insert(it->first);
      if (it->second) looked.whole.insert(it->first);
      it = reading.erase(it);
    }
    if (!read_start) continue;
    if (!patch_files.contains(relative)) {
      looked.patch_judged.insert(awaiting_patch.begin(), awaiting_patch.end());
      awaiting_patch.clear();
    }
    if (item) {
      reading.try_emplace(*item, false);
      awaiting_patch.insert(*item);
    }
  }
  return looked;
}

// Of the steps of one operation on one file named by the 4 MiB they begin in
// ("write of a.bin.download at MiB 4"), those of its first and its last
// block: a block between them is met by the same code as its neighbours (a
// range neither first nor last of a segmented download, a read on), and a
// stop there costs a check of the whole file again.
std::vector<std::string> first_and_last_blocks(std::vector<std::string> names) {
  const std::string_view marker = " at MiB ";
  std::map<std::string, std::pair<long long, long long>> blocks;  // first, last
  const auto split =
      [&](const std::string& name) -> std::optional<std::pair<std::string, long long>> {
    const auto at = name.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    return std::pair{name.substr(0, at), std::atoll(name.c_str() + at + marker.size())};
  };
  for (const std::string& name : names) {
    if (const auto step = split(name)) {
      const auto found = blocks.try_emplace(step->first, step->second, step->second).first;
      found->second.first = std::min(found->second.first, step->second);
      found->second.second = std::max(found->second.second, step->second);
    }
  }
  std::erase_if(names, [&](const std::string& name) {
    const auto step = split(name);
    if (!step) return false;
    const auto& [first, last] = blocks.at(step->first);
    return step->second != first && step->second != last;
  });
  return names;
}

class ClientFilesStopTest : public StopTestBase, public ::testing::WithParamInterface<Scenario> {
 protected:
  // The folder the scenario's check begins with, and what an uninterrupted
  // check makes of it.
  void SetUp() override {
    StopTestBase::SetUp();
    const Scenario& scenario = GetParam();
    versions_[1] = distribution(1, scenario.big);
    versions_[2] = scenario.big ? versions_[1] : distribution(2, false);
    if (scenario.big) versions_[2].back() = distribution(2, true).back();
    put(versions_[1]);
    const fs::path clean = dir_ / "clean";
    install(clean);
    if (HasFatalFailure()) return;
    clean_ = folder_tree(clean);
    copy_folder(clean, start_);
    switch (scenario.start) {
      case Start::damaged_in_place:
        cut(start_ / "data/b.bin");
        cut(start_ / "gui/gui.rfs");
        test::write_file(start_ / "bin/x.dll", "not the library");
        // Within its size: nothing but a full check's reading tells.
        test::write_file(start_ / "maps/one.map", "MAP ONE");
        {
          std::string same = test::file_bytes(start_ / "data/same.bin");
          same[1500] = static_cast<char>(~same[1500]);
          test::write_file(start_ / "data/same.bin", same);
        }
        damaged_ = {"data/b.bin", "bin/x.dll", "data/same.bin", "gui/gui.rfs", "maps"};
        // A file changed within its size, an `.rfs` the patches make of
        // another length, an archive's folder.
        unseen_ = {"data/same.bin", "gui/gui.rfs", "maps"};
        break;
      case Start::rfs_unpatched:
        fs::copy_file(start_ / "backups/gui/gui.rfs", start_ / "gui/gui.rfs",
                      fs::copy_options::overwrite_existing);
        damaged_ = unseen_ = {"gui/gui.rfs"};
        break;
      case Start::rfs_and_dll_gone:
        fs::remove(start_ / "gui/gui.rfs");
        fs::remove(start_ / "bin/x.dll");
        damaged_ = {"gui/gui.rfs", "bin/x.dll"};
        break;
      case Start::older_version:
        put(versions_[2]);
        break;
    }
    start_tree_ = folder_tree(start_);
    const fs::path reference = dir_ / "reference";
    copy_folder(start_, reference);
    auto whole = normal_or_full(reference, scenario.full);
    ASSERT_EQ(whole, "true") << "the uninterrupted check";
    expected_ = folder_tree(reference);
    if (scenario.start != Start::older_version) {
      ASSERT_EQ(tree_differences(expected_, clean_), std::vector<std::string>{});
    }
    ASSERT_NE(expected_, start_tree_);
    // `.gver` is part of the folder compared: a folder that is the
    // reference's needs no more work either.
    ASSERT_EQ(normal_or_full(reference, false), "false") << "the check after it still had work";
  }

  void TearDown() override {
    std::string line = fmt::format("{}: {} stops ({} folders told apart), {} left a wrong folder",
                                   GetParam().name, stops_, verdicts_.size(), wrong_);
    if (named_ > 0) line += fmt::format("; {} of {} named stops met", met_, named_);
    if (big_fetches_ > 0) {
      line += fmt::format("; the checks after them fetched the file of 16 MiB {} times, {:.1f} MiB",
                          big_fetches_, static_cast<double>(big_bytes_) / (1024.0 * 1024.0));
    }
    base::log_info("test: {}", line);
    fmt::print("{}\n", line);
  }

  // A check of `game` as every check of the scenario runs: in a child with
  // the folder that cannot be listed, where there is one. "true", "false" or
  // "error:" and the text.
  std::string normal_or_full(const fs::path& game, bool full) {
    const char* unlistable = GetParam().unlistable;
    if (unlistable == nullptr) {
      auto result = check(game, full);
      return result ? (*result ? "true" : "false") : "error:" + result.error();
    }
    const fs::path result_file = dir_ / "child-result.txt";
    fs::remove(result_file);
    std::vector<std::string> env = {"TOLM_FAULT_DIR=" + game.string(),
                                    std::string("TOLM_FAULT_UNLISTABLE=") + unlistable};
    if (full) env.emplace_back("TOLM_SYNC_CHILD_FULL=1");
    const pid_t child = start_child_sync(game, server_.url(), ChildOptions{result_file, env, true});
    if (child <= 0) return "error:no child";
    const int status = wait_child(child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "error:the child failed";
    return test::file_bytes(result_file);
  }

  // Whether `path` is damage of the start, or in a folder of it, that is not
  // in `looked` or that a normal check sees anyway (`unseen_only`: that no
  // normal check sees, and not in `looked`).
  bool left_alone(const std::string& path, const std::set<std::string>& looked,
                  bool unseen_only = false) const {
    for (const std::string& item : damaged_) {
      if (path != item && !path.starts_with(item + "/")) continue;
      const bool unseen = unseen_.contains(item);
      if (unseen_only) return unseen && !looked.contains(item);
      return !unseen || !looked.contains(item);
    }
    return false;
  }

  // Every line of `.gver` against the file it names: its bytes have the
  // line's digest or size, or, for a file the patch writes, the patch's
  // bytes; the patch's line stands only while all it writes holds them; an
  // archive's line together with the record beside its folder vouches for
  // the folder. Damage the stopped check had not judged is the next check's
  // to find (damage no normal check sees: a full check's), and a normal check
  // sees a file missing or of another length at no cost: the lines from
  // before it may still stand.
  std::vector<std::string> line_faults(const fs::path& game, const Tree& tree,
                                       const Looked& looked) const {
    std::vector<std::string> faults;
    const VerifiedFilesCache lines = read_gver(game / kVerifiedCacheFileName);
    const auto holds = [&](const std::string& path, const std::string& signature) {
      std::error_code error;
      if (!fs::is_regular_file(game / path, error)) return false;
      const std::string bytes = test::file_bytes(game / path);
      if (signature.starts_with("size:"))
        return "size:" + std::to_string(bytes.size()) == signature;
      return test::md5_hex(bytes) == signature;
    };
    const auto as_patched = [&](const std::string& path) {
      const auto got = tree.find(path);
      const auto want = expected_.find(path);
      return got != tree.end() && want != expected_.end() && got->second == want->second;
    };
    for (const auto& line : lines) {
      const std::string key(line.first);
      const std::string signature(line.second);
      if (left_alone(key, looked.whole)) continue;
      const bool patched = std::find(kPatched.begin(), kPatched.end(), key) != kPatched.end();
      if (!holds(key, signature) && !(patched && as_patched(key))) {
        faults.push_back("the line of " + key + " vouches for other bytes");
        continue;
      }
      if (key == "patches/001-fix.zip") {
        for (const std::string& path : kPatched) {
          if (!left_alone(path, looked.patch_judged) && !as_patched(path)) {
            faults.push_back("the patch's line stands over " + path + " without its bytes");
          }
        }
      }
      if (key == "maps.zip" && !left_alone("maps", looked.whole)) {
        const std::string record = test::file_bytes(game / ".maps.unpacked");
        if (record != signature + "\n") continue;
        for (const int version : {1, 2}) {
          if (test::md5_hex(test::zip_bytes(maps_entries(version))) != signature) continue;
          for (const auto& [entry, data] : maps_entries(version)) {
            if (!fs::exists(game / "maps" / entry) ||
                test::file_bytes(game / "maps" / entry) != data) {
              faults.push_back("maps.zip vouches for its folder without maps/" + entry);
            }
          }
        }
      }
    }
    return faults;
  }

  // The folder a normal check left against what it should have left: the
  // same, but for damage no normal check sees that the stopped check had not
  // judged, which may also stay as it was.
  std::vector<std::string> folder_faults(const Tree& got, const Tree& want,
                                         const Looked& looked) const {
    std::vector<std::string> faults;
    for (const std::string& difference : tree_differences(got, want)) {
      const std::string path = difference.substr(difference.find(' ') + 1);
      if (left_alone(path, looked.whole, true)) {
        const auto now = got.find(path);
        const auto before = start_tree_.find(path);
        const bool as_it_was = (now == got.end()) == (before == start_tree_.end()) &&
                               (now == got.end() || now->second == before->second);
        if (as_it_was) continue;
      }
      faults.push_back(difference);
    }
    return faults;
  }

  // The oracle after a stop: `.gver`'s lines, a normal check, the folder;
  // for an update later withdrawn also a copy of it checked against the
  // version before. A stop that left the same folder, with the same damage
  // found, as one before gets that one's verdict: the checks after it see
  // the same.
  void recover(const fs::path& game, const StopOutcome& stop) {
    ++stops_;
    if (!stop.met) return;
    std::vector<std::string> faults;
    if (stop.flush_failed && stop.ended && stop.ended->empty()) {
      faults.push_back("a failing flush went untold");
    }
    // A temporary of `.gver` is only the start of a write that never took
    // effect; the next check removes it.
    Tree stopped = folder_tree(game);
    std::erase_if(stopped, [](const auto& item) { return item.first.starts_with("..gver."); });
    auto verdict = verdicts_.find({stopped, stop.looked});
    if (verdict == verdicts_.end()) {
      std::vector<std::string> seen = line_faults(game, stopped, stop.looked);
      fs::path withdrawn_copy;
      if (GetParam().withdrawn) {
        withdrawn_copy = game.string() + ".withdrawn";
        copy_folder(game, withdrawn_copy);
      }
      const std::uint64_t big_sent = server_.sent_for("data/big.bin");
      const std::string recovered = normal_or_full(game, false);
      if (const std::uint64_t sent = server_.sent_for("data/big.bin") - big_sent; sent > 1) {
        ++big_fetches_;  // more than a probe
        big_bytes_ += sent;
      }
      if (recovered.starts_with("error:")) {
        seen.push_back("the normal check after it failed: " + recovered);
      } else {
        for (auto& fault : folder_faults(folder_tree(game), expected_, stop.looked)) {
          seen.push_back(std::move(fault));
        }
      }
      if (GetParam().withdrawn) {
        put(versions_[1]);
        const std::string back = normal_or_full(withdrawn_copy, false);
        put(versions_[2]);
        if (back.starts_with("error:")) {
          seen.push_back("the check after the update was withdrawn failed: " + back);
        } else {
          // An archive's folder keeps what the folder held beyond the
          // archive: the files of version 2 stay, if it got them.
          for (auto& fault : tree_differences(folder_tree(withdrawn_copy), clean_)) {
            if (fault.starts_with("extra maps/") && !fault.ends_with("/sub")) {
              const std::string entry = fault.substr(11);
              const auto two = maps_entries(2);
              if (std::any_of(two.begin(), two.end(),
                              [&](const auto& kept) { return kept.first == entry; })) {
                continue;
              }
            }
            seen.push_back("withdrawn: " + fault);
          }
        }
      }
      verdict = verdicts_
                    .emplace(std::pair{std::move(stopped), stop.looked},
                             fmt::format("{}", fmt::join(seen, "; ")))
                    .first;
    }
    if (!verdict->second.empty()) faults.push_back(verdict->second);
    if (!faults.empty()) {
      ++wrong_;
      ADD_FAILURE() << stop.name << ": " << fmt::format("{}", fmt::join(faults, "; "));
    }
  }

  // Stops of `how` ("kill", "full" or "eio") at every named step whose name
  // `takes` accepts: the steps an uninterrupted check takes, counted in a
  // child process with the disk-faults library, then a check of a copy of
  // the start for each, stopped at its step, and the oracle after each.
  template <class Takes>
  void stop_at_named_steps(const std::string& how, Takes takes) {
#ifndef TOLM_DISK_FAULTS_PRELOAD
    GTEST_SKIP() << "the disk-faults library is not built";
#endif
    const fs::path games = dir_ / "games";
    fs::create_directories(games);
    const unsigned at_once = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    const auto run_checks = [&](std::size_t count) {
      std::vector<std::string> env = {"TOLM_STOP_START=" + start_.string(),
                                      "TOLM_STOP_GAMES=" + games.string(),
                                      "TOLM_STOP_HOW=" + how,
                                      "TOLM_SYNC_CHILD_URL=" + server_.url(),
                                      fmt::format("TOLM_STOP_COUNT={}", count),
                                      fmt::format("TOLM_STOP_AT_ONCE={}", at_once)};
      if (GetParam().full) env.emplace_back("TOLM_SYNC_CHILD_FULL=1");
      if (GetParam().unlistable != nullptr) {
        env.push_back(std::string("TOLM_FAULT_UNLISTABLE=") + GetParam().unlistable);
      }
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
    run_checks(0);
    if (HasFatalFailure()) return;
    std::vector<std::string> names;
    std::ifstream steps(games / "steps");
    for (std::string name; std::getline(steps, name);) {
      if (takes(name)) names.push_back(name);
    }
    names = first_and_last_blocks(std::move(names));
    ASSERT_FALSE(names.empty());
    {
      std::ofstream out(games / "stops");
      for (const std::string& name : names) out << name << "\n";
    }
    run_checks(names.size());
    if (HasFatalFailure()) return;
    for (std::size_t i = 1; i <= names.size(); ++i) {
      const fs::path game = games / std::to_string(i);
      StopOutcome stop;
      stop.name = fmt::format("{} at \"{}\"", how, names[i - 1]);
      stop.met = fs::exists(games / (std::to_string(i) + ".met"));
      stop.looked = looked_in_trace(games / (std::to_string(i) + ".trace"), game, damaged_);
      if (fs::exists(games / (std::to_string(i) + ".result"))) {
        const std::string result = test::file_bytes(games / (std::to_string(i) + ".result"));
        stop.ended = result.starts_with("error:") ? result.substr(6) : std::string();
      }
      stop.flush_failed = how == "eio";
      if (stop.flush_failed && stop.met && stop.ended && !stop.ended->empty()) {
        // The disk's own text.
        EXPECT_NE(stop.ended->find(base::system_error_text(EIO)), std::string::npos)
            << stop.name << ": " << *stop.ended;
      }
      met_ += stop.met ? 1 : 0;
      ++named_;
      recover(game, stop);
    }
  }

  // What a stop in this process had looked at: all of the damage once the
  // listing and the manifest were read (a cancel or a failed download comes
  // after the check has judged every file), an archive's folder once the
  // unpacking began.
  Looked looked_in_process(bool lists_read, bool unpacking) const {
    Looked looked;
    for (const std::string& item : damaged_) {
      if (lists_read && (item != "maps" || unpacking)) looked.read.insert(item);
    }
    looked.whole = looked.read;
    looked.patch_judged = looked.read;
    return looked;
  }

  fs::path start_ = dir_ / "start";
  std::map<int, Distribution> versions_;
  Tree clean_;  // a first install of version 1
  Tree start_tree_;
  Tree expected_;
  std::set<std::string> damaged_;  // what the start damaged, by path or folder
  std::set<std::string> unseen_;   // the damage of it no normal check sees
  // The fault found after each folder a stop left with what it had looked
  // at, "" for none.
  std::map<std::pair<Tree, Looked>, std::string> verdicts_;
  int stops_ = 0;
  int wrong_ = 0;
  int named_ = 0;
  int met_ = 0;
  // What the checks after the stops fetched of the file of 16 MiB: what the
  // stopped checks had on disk is resumed, not fetched again.
  int big_fetches_ = 0;
  std::uint64_t big_bytes_ = 0;
};

TEST_P(ClientFilesStopTest, ACancelAfterAnyProgressMessage) {
  if (GetParam().unlistable != nullptr) GTEST_SKIP() << "the folder is listed in this process";
  const fs::path game = dir_ / "game";
  copy_folder(start_, game);
  auto counting = std::make_shared<CancellingChannel>(nullptr, 0);
  ASSERT_TRUE(check(game, GetParam().full, counting));
  const std::size_t messages = counting->sent();
  ASSERT_GT(messages, 0u);
  for (std::size_t at = 1; at <= messages; ++at) {
    copy_folder(start_, game);
    auto control = std::make_shared<RunControl>();
    auto channel = std::make_shared<CancellingChannel>(control, at);
    (void)check(game, GetParam().full, channel, control);
    StopOutcome stop;
    stop.name = fmt::format("cancelled at message {} of {}", at, messages);
    // A cancel takes effect only once the check's findings are saved.
    stop.looked = looked_in_process(true, channel->unpacking());
    recover(game, stop);
  }
}

TEST_P(ClientFilesStopTest, AFailureOfAnyRequest) {
  if (GetParam().unlistable != nullptr) GTEST_SKIP() << "the folder is listed in this process";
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
    auto channel = std::make_shared<CancellingChannel>(nullptr, 0);
    (void)check(game, GetParam().full, channel);
    http.clear_faults();
    StopOutcome stop;
    stop.name = fmt::format("{} {} refused", path, range);
    const bool a_list = path.ends_with("/") || path.ends_with("client.manifest.json");
    stop.looked = looked_in_process(!a_list, channel->unpacking());
    recover(game, stop);
  }
}

TEST_P(ClientFilesStopTest, AKillBeforeAnyNamedStep) {
  stop_at_named_steps("kill", [](const std::string&) { return true; });
  // The steps of one check are those of another but for their order.
  EXPECT_GE(met_, named_ * 9 / 10);
}

TEST_P(ClientFilesStopTest, AFullDiskFromAnyNamedStepThatTakesRoom) {
  stop_at_named_steps("full", [](const std::string& name) {
    for (const char* op : {"create ", "write ", "reserve ", "mkdir ", "link ", "symlink "}) {
      if (name.starts_with(op)) return true;
    }
    return false;
  });
}

TEST_P(ClientFilesStopTest, AFailingFlushAtAnyNamedFlush) {
  stop_at_named_steps("eio", [](const std::string& name) {
    return name.starts_with("fsync ") || name.starts_with("fdatasync ") ||
           name.starts_with("syncfs ");
  });
}

INSTANTIATE_TEST_SUITE_P(Folders, ClientFilesStopTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Run in a child process with the disk-faults library by the tests above;
// skipped when run on its own. It checks copies of the folder
// TOLM_STOP_START, the one for stop n in TOLM_STOP_GAMES/n, each stopped as
// TOLM_STOP_HOW says at the step named on line n of TOLM_STOP_GAMES/stops,
// for n from 1 to TOLM_STOP_COUNT, TOLM_STOP_AT_ONCE of them side by side;
// with TOLM_STOP_COUNT 0 it writes the names of the steps of an
// uninterrupted check to TOLM_STOP_GAMES/steps instead. For each stop it
// leaves n.met when the step was met, n.trace (the disk-faults library's
// trace) and, when the check ended, n.result ("ok" or "error:" and the
// text). Each check runs in a process forked from this one, which starts no
// thread of its own: a new program for each would cost more than the check.
// The files are verified one after another, so that a step names the same
// moment in every run.
TEST(ClientFilesStopChild, DISABLED_StopsChecks) {
  const char* start = std::getenv("TOLM_STOP_START");
  const char* games_text = std::getenv("TOLM_STOP_GAMES");
  const char* how = std::getenv("TOLM_STOP_HOW");
  const char* url = std::getenv("TOLM_SYNC_CHILD_URL");
  if (start == nullptr || games_text == nullptr || how == nullptr || url == nullptr) {
    GTEST_SKIP() << "started only by the tests above";
  }
  const fs::path games = games_text;
  const bool full = std::getenv("TOLM_SYNC_CHILD_FULL") != nullptr;
  const long long count = std::atoll(std::getenv("TOLM_STOP_COUNT"));
  const long long at_once = std::max(1LL, std::atoll(std::getenv("TOLM_STOP_AT_ONCE")));
  std::vector<std::string> names;
  if (count > 0) {
    std::ifstream stops(games / "stops");
    for (std::string name; std::getline(stops, name);) names.push_back(name);
  }
  const auto check = [&](long long at) {
    const fs::path game = games / std::to_string(at);
    copy_folder(start, game);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const std::string number = std::to_string(at);
    ::setenv("TOLM_FAULT_DIR", game.c_str(), 1);
    // A working folder of its own: the checks side by side would share it.
    ::setenv("XDG_CACHE_HOME", (game.string() + ".cache").c_str(), 1);
    if (at == 0) {
      ::setenv("TOLM_FAULT_STEPS_FILE", (games / "steps").c_str(), 1);
    } else {
      ::setenv("TOLM_FAULT_STOP", names[static_cast<std::size_t>(at - 1)].c_str(), 1);
      ::setenv("TOLM_FAULT_STOP_HOW", how, 1);
      ::setenv("TOLM_FAULT_MET_FILE", (games / (number + ".met")).c_str(), 1);
      ::setenv("TOLM_TRACE_FILE", (games / (number + ".trace")).c_str(), 1);
    }
    // Few threads, made anew in each process; one to verify the files.
    base::Runtime runtime(4, 1);
    DownloadOptions options;
    options.runtime = &runtime;
    auto result = sync_client_files(game, url, std::make_shared<RunControl>(),
                                    new_progress_reporter(std::make_shared<ProgressChannel>()),
                                    full, options);
    if (at > 0) {
      test::write_file(games / (number + ".result"), result ? "ok" : "error:" + result.error());
    }
    // The steps are written out at exit.
    std::exit(0);
  };
  long long running = 0;
  const auto wait_one = [&] {
    int status = 0;
    if (::wait(&status) > 0) --running;
  };
  const long long first = count == 0 ? 0 : 1;
  for (long long at = first; at <= count; ++at) {
    if (running == at_once) wait_one();
    ASSERT_GT(check(at), 0);
    ++running;
  }
  while (running > 0) wait_one();
}

}  // namespace stop_test
}  // namespace tolm::files
