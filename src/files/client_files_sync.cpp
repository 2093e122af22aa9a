#include "files/client_files_sync.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/heap_policy.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "files/archive_unpack.hpp"
#include "files/bucket_listing.hpp"
#include "files/client_manifest.hpp"
#include "files/distribution_keys.hpp"
#include "files/download_state.hpp"
#include "files/file_io.hpp"
#include "files/file_verify.hpp"
#include "files/folder_listing.hpp"
#include "files/patch_apply.hpp"
#include "files/queued_repair.hpp"
#include "files/server_outage.hpp"
#include "files/verified_cache.hpp"
#include "files/zip_reader.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

// What the looks found of the listed files: each look beside its entry, in
// listing order, and apart what lies beside a file, which is rare.
struct ListedLooks {
  std::vector<const ListingEntry*> entries;
  std::vector<FileLook> looks;                      // by the position in `entries`
  std::set<const ListingEntry*> with_partial_file;  // a partial download lies beside it
  std::set<const ListingEntry*> with_side_file;     // its record lies beside it
};

// One key of the universe, its entries in the listing and the manifest
// (either may be absent) and what a look at its listed file found.
struct UniverseKey {
  static constexpr std::uint32_t kNoLook = UINT32_MAX;

  const ListingMap::value_type* in_listing;
  const ManifestMap::value_type* in_manifest;
  // In the listed looks, which the limits of the listing keep far below 2^32.
  std::uint32_t look;

  std::string_view lookup() const {
    return in_listing != nullptr ? in_listing->first : in_manifest->first;
  }
  const ListingEntry* listed() const {
    return in_listing != nullptr ? &in_listing->second : nullptr;
  }
  const ManifestEntry* described() const {
    return in_manifest != nullptr ? &in_manifest->second : nullptr;
  }
};

// Stage 5: the archives' folders leave the listing and the manifest.
void drop_archive_folders(ListingMap& listing, ManifestMap& manifest) {
  FolderSet archive_folders;
  for (const auto& [lookup, entry] : listing) {
    if (is_archive_key(entry.path)) archive_folders.insert(normalize_key(entry.path));
  }
  for (const auto& [lookup, entry] : manifest) {
    if (is_archive_key(entry.path)) archive_folders.insert(normalize_key(entry.path));
  }
  if (!archive_folders.empty()) {
    drop_keys_in_set(listing, archive_folders);
    erase_if(manifest,
             [&](const auto& item) { return key_in_set(item.second.path, archive_folders); });
  }
}

// The rest forms the universe, in ascending byte order: both maps are walked
// side by side, so every key comes with its entries without a search, and
// the looks, which are in listing order too, beside the listing.
std::vector<UniverseKey> build_universe(const ListingMap& listing, const ManifestMap& manifest,
                                        const ListedLooks& looks) {
  const auto listed_counts = [](const auto& item) {
    return !item.first.ends_with('/') && !is_protected_key(item.first);
  };
  const auto described_counts = [](const auto& item) { return !is_protected_key(item.first); };
  std::vector<UniverseKey> universe;
  universe.reserve(std::max(listing.size(), manifest.size()));
  auto listed = listing.begin();
  auto described = manifest.begin();
  std::size_t looked = 0;
  // The look of a listed entry: the looks of entries dropped since are passed.
  const auto look_of = [&](const ListingEntry& entry) {
    while (looked < looks.entries.size() && looks.entries[looked] != &entry) ++looked;
    return looked < looks.entries.size() ? static_cast<std::uint32_t>(looked)
                                         : UniverseKey::kNoLook;
  };
  while (listed != listing.end() || described != manifest.end()) {
    const bool take_listed = listed != listing.end() &&
                             (described == manifest.end() || listed->first <= described->first);
    const bool take_described = described != manifest.end() &&
                                (listed == listing.end() || described->first <= listed->first);
    const UniverseKey key{take_listed ? &*listed : nullptr, take_described ? &*described : nullptr,
                          take_listed ? look_of(listed->second) : UniverseKey::kNoLook};
    if ((take_listed && listed_counts(*listed)) ||
        (take_described && described_counts(*described))) {
      universe.push_back(key);
    }
    if (take_listed) ++listed;
    if (take_described) ++described;
  }
  return universe;
}

// What the check of one key asks for, kept only where it asks for something:
// most keys of a normal check ask for nothing, a full check's nearly all.
struct KeyFinding {
  static constexpr std::uint32_t kNoSignature = UINT32_MAX;
  static constexpr std::uint32_t kDigest = UINT32_MAX - 1;

  // In the universe, which the limits of the listing and the manifest keep
  // far below 2^32 keys.
  std::uint32_t position;
  // To record, or the one the file to fetch has: the manifest's digest as a
  // rule (kDigest), else one of the group's signatures.
  std::uint32_t signature;
  FileCheckStatus status;
};
// The findings of a group of keys. A failed check and a line whose file is
// gone are rare, and kept apart so that a finding stays small.
struct GroupFindings {
  std::vector<KeyFinding> found;
  std::vector<std::string> signatures;                // those that are not the manifest's digest
  std::vector<std::pair<std::size_t, Error>> failed;  // by position
  std::vector<std::string> removed_lines;
};

// A full check's findings on disk as they are made: the line of a file it
// finds wrong goes from `.gver` at once, while it reads on, so a full check
// stopped before its end keeps what it found (a `.gver` that was not there is
// made, so that no later check takes a file for the listed one by its size);
// for a file the patches lay over, the patches' lines go with it. The thread
// that finds saves, unless a save is under way, whose thread then saves again
// for it. Where a save fails, `.gver` is cut to nothing: no line stands then,
// and none needs to go.
class FindingsOnDisk {
 public:
  // `laid_over`: the files the patches lay over; `holding`: those of them
  // that hold what the patches put there, which no digest of the listed
  // version tells.
  // `recorded`: `.gver` as the check began; it outlives the findings.
  FindingsOnDisk(fs::path path, const VerifiedFilesCache& recorded, bool there,
                 std::set<std::string, std::less<>> laid_over,
                 std::set<std::string, std::less<>> holding)
      : path_(std::move(path)),
        recorded_(recorded),
        there_(there),
        laid_over_(std::move(laid_over)),
        holding_(std::move(holding)) {}

  // A file found wrong: its line goes; for a file the patches lay over, the
  // patches' lines go with it.
  void found_wrong(std::string_view lookup) {
    if (holding_.contains(lookup)) return;
    drop([&] {
      const bool dropped = recorded_.contains(lookup) && dropped_.emplace(lookup).second;
      return (laid_over_.contains(lookup) && drop_patch_lines()) || dropped;
    });
  }

  // Not every file the patches lay over holds what they put there: the
  // patches' lines go.
  void patches_not_laid() {
    drop([&] { return drop_patch_lines(); });
  }

  // Once every task has ended: the error of a save, if one failed.
  const Status& saved() const { return error_; }
  // Once every task has ended: whether `.gver` was written.
  bool written() const { return written_; }

 private:
  bool drop_patch_lines() {
    if (std::exchange(patch_lines_dropped_, true)) return false;
    return std::any_of(recorded_.begin(), recorded_.end(),
                       [](const auto& line) { return parse_patch_number(line.first).has_value(); });
  }

  // What `.gver` is to hold: the lines read less those dropped.
  VerifiedFilesCache lines() const {
    VerifiedFilesCache lines;
    lines.share_texts(recorded_);
    for (const auto& line : recorded_) {
      if (dropped_.contains(line.first) ||
          (patch_lines_dropped_ && parse_patch_number(line.first))) {
        continue;
      }
      lines.insert(line);
    }
    return lines;
  }

  // `take` drops lines from what `.gver` is to hold, true when it dropped any.
  template <class Take>
  void drop(Take take) {
    std::unique_lock lock(mutex_);
    if (!error_) return;
    if (!take() && there_) return;
    unsaved_ = true;
    if (saving_) return;
    saving_ = true;
    while (unsaved_ && error_) {
      unsaved_ = false;
      const VerifiedFilesCache lines = this->lines();
      written_ = true;
      lock.unlock();
      Status saved = save_gver(path_, lines);
      if (!saved) empty_gver_in_place(path_);
      lock.lock();
      if (saved) {
        there_ = true;
      } else {
        error_ = std::move(saved);
      }
    }
    saving_ = false;
  }

  std::mutex mutex_;
  const fs::path path_;
  const VerifiedFilesCache& recorded_;
  std::set<std::string, std::less<>> dropped_;
  bool patch_lines_dropped_ = false;
  bool there_;
  const std::set<std::string, std::less<>> laid_over_;
  const std::set<std::string, std::less<>> holding_;
  bool unsaved_ = false;
  bool saving_ = false;
  bool written_ = false;
  Status error_;
};

// What every verification task reads and writes. Shared, so that its large
// tables can be freed away from the sync once the sync is done with them.
struct Verification {
  Verification(ListingMap listing_map, ManifestMap manifest_map, ListedLooks listed_looks,
               const fs::path& game_dir, std::shared_ptr<const VerifiedFilesCache> cache,
               const ProgressReporter& reporter, bool full)
      : listing(std::move(listing_map)),
        manifest(std::move(manifest_map)),
        looks(std::move(listed_looks)),
        universe(build_universe(listing, manifest, looks)),
        run(game_dir, std::move(cache), reporter, universe.size(), full) {
    // The universe holds where each look is: the entries beside them are done.
    std::vector<const ListingEntry*>().swap(looks.entries);
  }

  const ListingMap listing;
  const ManifestMap manifest;
  ListedLooks looks;  // its looks only until every key is checked, its entries none
  const std::vector<UniverseKey> universe;
  // Per group of keys, written by the task that checks the group.
  std::vector<GroupFindings> findings;
  FileCheckRun run;  // one shared snapshot of the cache, the permits, the counter
  std::unique_ptr<FindingsOnDisk> on_disk;  // a full check's
};

// Checks the keys at the given positions of the universe, one after another,
// with one of the run's permits; what asks for something goes to `findings`.
void verify_keys(Verification& shared, const std::vector<std::uint32_t>& positions,
                 GroupFindings& findings) {
  const FileCheckPermit permit(shared.run);
  if (shared.run.full) findings.found.reserve(positions.size());
  for (const std::uint32_t position : positions) {
    const UniverseKey& key = shared.universe[position];
    const ManifestEntry* const described = key.described();
    std::vector<std::string> removed;
    Result<FileCheckOutcome> outcome;
    try {
      const FileLook* look =
          key.look != UniverseKey::kNoLook ? &shared.looks.looks[key.look] : nullptr;
      outcome = check_key(shared.run, key.lookup(), key.listed(), described, look, removed);
    } catch (const std::exception& failure) {
      outcome = fail("Проверка {}: {}", key.lookup(), failure.what());
    }
    std::move(removed.begin(), removed.end(), std::back_inserter(findings.removed_lines));
    if (!outcome) {
      findings.failed.emplace_back(position, std::move(outcome).error());
      continue;
    }
    if (outcome->status == FileCheckStatus::unchanged) continue;
    if (shared.on_disk && outcome->status == FileCheckStatus::to_download) {
      shared.on_disk->found_wrong(key.lookup());
    }
    std::uint32_t signature = KeyFinding::kNoSignature;
    if (outcome->signature && described != nullptr && *outcome->signature == described->md5) {
      signature = KeyFinding::kDigest;
    } else if (outcome->signature) {
      signature = static_cast<std::uint32_t>(findings.signatures.size());
      findings.signatures.push_back(std::move(*outcome->signature));
    }
    findings.found.push_back({position, signature, outcome->status});
  }
}

// The tasks of stage 6: keys in universe order, except that a full check
// hashes the largest files first, so that no large file is left to be hashed
// alone at the end. Keys are handed out in groups: a task per key would cost
// more than checking a key whose cache entry vouches for it. A group closes
// at 256 keys, or in a full check at 16 MiB of files, so large files are
// hashed side by side.
std::vector<std::vector<std::uint32_t>> task_groups(const std::vector<UniverseKey>& universe,
                                                    bool full) {
  constexpr std::size_t kGroupKeys = 256;
  constexpr std::uint64_t kGroupBytes = std::uint64_t{16} * 1024 * 1024;
  std::vector<std::vector<std::uint32_t>> groups;
  const auto count = static_cast<std::uint32_t>(universe.size());
  if (!full) {
    for (std::uint32_t first = 0; first < count; first += kGroupKeys) {
      auto& group = groups.emplace_back(std::min<std::size_t>(kGroupKeys, count - first));
      std::iota(group.begin(), group.end(), first);
    }
    return groups;
  }
  const auto size_of = [&](std::uint32_t position) -> std::uint64_t {
    const UniverseKey& key = universe[position];
    if (const ListingEntry* listed = key.listed()) return listed->size;
    const ManifestEntry* described = key.described();
    return described != nullptr ? described->size.value_or(0) : 0;
  };
  // Each key's size beside its position: sorted without a look into the
  // entries at every comparison.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(count);
  for (std::uint32_t position = 0; position < count; ++position) {
    order[position] = {size_of(position), position};
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::uint64_t bytes = 0;
  for (const auto& [size, position] : order) {
    if (groups.empty() || groups.back().size() == kGroupKeys || bytes >= kGroupBytes) {
      groups.emplace_back();
      bytes = 0;
    }
    groups.back().push_back(position);
    bytes += size;
  }
  return groups;
}

// Archives and numbered patches: their signatures are recorded only once
// they have been unpacked and applied, so `.gver` never vouches for an archive
// whose folder is not its content, or for a patch not applied.
std::set<std::string, std::less<>> deferred_keys(const ListingMap& listing) {
  std::set<std::string, std::less<>> keys;
  for (const auto& [lookup, entry] : listing) {
    if (is_archive_key(entry.path) || parse_patch_number(entry.path)) keys.emplace(lookup);
  }
  return keys;
}

// Stage 8: every listed archive has its folder, and `.gver`'s line of the
// archive and the record beside the folder vouch for it together. What an
// unpacking killed midway left beside a folder goes here too.
bool archive_folders_present(const fs::path& game_dir, const ListingMap& listing,
                             const VerifiedFilesCache& cache) {
  bool present = true;
  for (const auto& [lookup, entry] : listing) {
    if (!is_archive_key(entry.path)) continue;
    auto archive = base::safe_join(game_dir, entry.path);
    if (!archive) continue;  // never listed; kept out by the listing step
    remove_unpack_leftovers(archive_target_folder(*archive));
    const auto recorded = cache.find(lookup);
    if (recorded == cache.end() || !archive_folder_vouched(*archive, recorded->second)) {
      present = false;
    }
  }
  return present;
}

// The archives `.gver` does not vouch for as unpacked, which stage 10 brings
// to their content even where their folders exist: those the repair brought
// and those verified now but not yet recorded.
std::set<std::string, std::less<>> unrecorded_archives(const DownloadQueue& queue,
                                                       const VerifiedFilesCache& pending) {
  std::set<std::string, std::less<>> lookups;
  for (const auto& [lookup, queued] : queue) lookups.emplace(lookup);
  for (const auto& [lookup, signature] : pending) lookups.emplace(lookup);
  return lookups;
}

// What each archive on disk is: its record in `.gver`, or the one it is
// about to get.
VerifiedFilesCache archive_signatures(const ListingMap& listing, const DownloadQueue& queue,
                                      const VerifiedFilesCache& cache,
                                      const VerifiedFilesCache& pending) {
  VerifiedFilesCache signatures;
  for (const auto& [lookup, entry] : listing) {
    if (!is_archive_key(entry.path)) continue;
    if (const auto found = pending.find(lookup); found != pending.end()) {
      signatures.insert_or_assign(lookup, found->second);
    } else if (const auto queued = queue.find(lookup); queued != queue.end()) {
      signatures.insert_or_assign(lookup, queued->second.expected);
    } else if (const auto recorded = cache.find(lookup); recorded != cache.end()) {
      signatures.insert_or_assign(lookup, recorded->second);
    }
  }
  return signatures;
}

// What the stages of one sync share.
struct SyncRun {
  const fs::path& game_dir;
  std::string_view client_url;
  const std::shared_ptr<RunControl>& control;
  const ProgressReporter& reporter;
  bool full;
  const DownloadOptions& options;
  fs::path gver_path;
  base::Runtime& runtime;
};

// `.gver` as a check begins: its lines, and whether it is there at all.
struct CacheRead {
  VerifiedFilesCache lines;
  bool there = false;
  bool as_written = false;  // holds just what a save of `lines` writes
};

// Stage 1: the cache, read on another thread. A full check verifies without
// it but leaves `.gver` in place: what it records right stays, so a full
// check that cannot finish never fails the next normal one. A temporary of
// `.gver` that a killed check left goes, also when this one writes none.
// Shared: the manifest and the listing take the keys and digests it holds
// instead of copies.
std::shared_future<std::shared_ptr<CacheRead>> read_cache(const SyncRun& run) {
  send_progress(run.reporter.channel, "Загрузка списка файлов с сервера…", 0.0f, std::nullopt);
  return run.runtime
      .spawn([path = run.gver_path] {
        base::remove_stale_temporaries(path);
        struct stat info {};
        const bool there = ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
        auto read = std::make_shared<CacheRead>(CacheRead{.there = there});
        read->lines = read_gver(path, &read->as_written);
        return read;
      })
      .share();
}

// Stage 4: the report of what the server lists.
void report_lists(const SyncRun& run, const ListingMap& listing, const ManifestMap& manifest) {
  send_progress(run.reporter.channel, fmt::format("Список файлов загружен: {}", listing.size()),
                std::nullopt, std::nullopt);
  base::log_info("check_files: листинг S3: {} файлов, манифест: {} файлов", listing.size(),
                 manifest.size());
}

// Runs `task(i)` for every i below `count` on as many blocking tasks as files
// are checked at once (fewer for little work); they take the indices in runs
// of `chunk`, as a task per index would cost more than the work of one.
template <class Task>
std::vector<std::future<void>> share_out(base::Runtime& runtime, std::size_t count,
                                         std::size_t chunk, Task task) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t workers = std::min(kFilesCheckedAtOnce, (count + chunk - 1) / chunk);
  std::vector<std::future<void>> tasks;
  for (std::size_t worker = 0; worker < workers; ++worker) {
    tasks.push_back(runtime.spawn_blocking([next, count, chunk, task] {
      for (std::size_t first = next->fetch_add(chunk); first < count;
           first = next->fetch_add(chunk)) {
        for (std::size_t i = first; i < std::min(first + chunk, count); ++i) task(i);
      }
    }));
  }
  return tasks;
}

// Stage 6 begins early: of a file the check needs only what one look at it
// finds and, in a full check, its digest; the look needs nothing but the
// listing. So every listed file is looked at while the manifest is still
// being read: a folder at a time, each folder's entries read once, which also
// tells where an interrupted download left its partial file or its record.
class ListedFileLooks {
 public:
  ListedFileLooks(const SyncRun& run, const ListingMap& listing) {
    std::vector<std::string_view> paths;
    paths.reserve(listing.size());
    entries_.reserve(listing.size());
    for (const auto& [lookup, entry] : listing) {
      entries_.push_back(&entry);
      paths.push_back(entry.path);
    }
    // A full check opens every file it reads: the length comes with it.
    tree_ = std::make_shared<TreeLook>(
        run.game_dir, std::move(paths),
        std::vector<std::string_view>{".download", ".download.state"}, !run.full);
    tasks_ = share_out(run.runtime, tree_->folders(), 1,
                       [tree = tree_](std::size_t folder) { tree->look_in(folder); });
  }

  // The tasks read the listing: it outlives them.
  ~ListedFileLooks() {
    for (auto& task : tasks_) {
      if (task.valid()) task.wait();
    }
  }
  ListedFileLooks(const ListedFileLooks&) = delete;
  ListedFileLooks& operator=(const ListedFileLooks&) = delete;

  // Waits for every look. The looks are taken out, not copied.
  ListedLooks take() {
    for (auto& task : tasks_) task.get();
    ListedLooks looks;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (tree_->side_file(i, 0) != SideFile::absent) looks.with_partial_file.insert(entries_[i]);
      if (tree_->look(i).regular && tree_->side_file(i, 1) != SideFile::absent) {
        looks.with_side_file.insert(entries_[i]);
      }
    }
    looks.looks = tree_->take_looks();
    tree_.reset();
    looks.entries = std::move(entries_);
    return looks;
  }

 private:
  std::vector<const ListingEntry*> entries_;
  std::shared_ptr<TreeLook> tree_;
  std::vector<std::future<void>> tasks_;
};

// Stage 6: every key checked by blocking tasks, all spawned before the first
// is awaited; every task reads the same snapshot of the cache, which is
// `cache` again once they have all ended. `patched`: the files the patches
// lay over; `recorded`: `.gver` as a full check began, from which it drops
// the line of each file it finds wrong as it finds it; `there`: whether
// `.gver` was there.
std::shared_ptr<Verification> verify_every_key(
    const SyncRun& run, ListingMap listing, ManifestMap manifest, ListedLooks looks,
    VerifiedFilesCache& cache,
    std::map<std::string, std::optional<std::uint64_t>, std::less<>> patched,
    const VerifiedFilesCache& recorded, bool there, const std::optional<PatchedFiles>& told) {
  auto snapshot = std::make_shared<VerifiedFilesCache>(std::move(cache));
  auto verification =
      std::make_shared<Verification>(std::move(listing), std::move(manifest), std::move(looks),
                                     run.game_dir, snapshot, run.reporter, run.full);
  verification->run.unrecorded_size_stands = !there;
  verification->run.patched = std::move(patched);
  if (run.full) {
    std::set<std::string, std::less<>> laid_over;
    for (const auto& [lookup, length] : verification->run.patched) laid_over.insert(lookup);
    std::set<std::string, std::less<>> holding;
    if (told) {
      for (const std::string& path : told->holding) holding.insert(lookup_key(path));
    }
    verification->on_disk = std::make_unique<FindingsOnDisk>(
        run.gver_path, recorded, there, std::move(laid_over), std::move(holding));
    if (told && !told->all_laid) verification->on_disk->patches_not_laid();
  }
  // A task per permit, each taking the next group until none is left: a task
  // per group would wait for a permit and resume on another core.
  auto groups = std::make_shared<const std::vector<std::vector<std::uint32_t>>>(
      task_groups(verification->universe, run.full));
  // The sizes a full check sorts its keys by were freed below what stays.
  if (run.full) base::return_free_pages();
  verification->findings.resize(groups->size());
  auto tasks = share_out(run.runtime, groups->size(), 1, [verification, groups](std::size_t group) {
    verify_keys(*verification, (*groups)[group], verification->findings[group]);
  });
  for (auto& task : tasks) task.wait();
  cache = std::move(*snapshot);
  // What lies beside the files is all that is asked of the looks from here.
  std::vector<FileLook>().swap(verification->looks.looks);
  return verification;
}

// What the check of every key asks for.
struct CheckFindings {
  DownloadQueue queue;
  VerifiedFilesCache pending;  // verified archives and patches, recorded once applied
  // Every file the patches write holds it already (told in a full check).
  bool patches_laid = true;
  bool cache_changed = false;
};

// The results of the check applied to the cache in universe order; the first
// failed check is the sync's error.
Result<CheckFindings> apply_check_results(const SyncRun& run, Verification& verification,
                                          VerifiedFilesCache& cache,
                                          const std::set<std::string, std::less<>>& deferred) {
  CheckFindings found;
  // `.gver` is written again only when this check changed what it says (a
  // link in its place is replaced as well).
  std::error_code no_gver;
  found.cache_changed = !fs::is_regular_file(fs::symlink_status(run.gver_path, no_gver));
  // In key order, merged from the groups where they lie: a full check finds
  // something of every key, and a copy of its findings, or of pointers to
  // them, would add to the most it holds.
  auto& groups = verification.findings;
  std::size_t count = 0;
  const std::pair<std::size_t, Error>* first_failed = nullptr;
  for (const auto& group : groups) {
    count += group.found.size();
    for (const auto& failed : group.failed) {
      if (first_failed == nullptr || failed.first < first_failed->first) first_failed = &failed;
    }
  }
  if (first_failed != nullptr) return std::unexpected(first_failed->second);
  // The groups by the position of their next finding.
  using Head = std::pair<std::uint32_t, std::size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  std::vector<std::size_t> next(groups.size(), 0);
  const auto by_position = [](const KeyFinding& a, const KeyFinding& b) {
    return a.position < b.position;
  };
  for (std::size_t index = 0; index < groups.size(); ++index) {
    auto& group = groups[index];
    if (!std::is_sorted(group.found.begin(), group.found.end(), by_position)) {
      std::sort(group.found.begin(), group.found.end(), by_position);
    }
    if (!group.found.empty()) heads.emplace(group.found.front().position, index);
    // Each is the line of its own key, which goes before what its finding
    // puts in its place.
    for (const std::string& gone : group.removed_lines) {
      if (cache.erase(gone) > 0) found.cache_changed = true;
    }
  }
  // A cache filled anew (a full check) is made its size at once.
  if (cache.empty()) cache.reserve(count);
  while (!heads.empty()) {
    const std::size_t index = heads.top().second;
    heads.pop();
    const GroupFindings& group = groups[index];
    const KeyFinding& finding = group.found[next[index]++];
    if (next[index] < group.found.size()) heads.emplace(group.found[next[index]].position, index);
    const UniverseKey& key = verification.universe[finding.position];
    const std::string_view lookup = key.lookup();
    std::string_view signature;
    if (finding.signature == KeyFinding::kDigest) {
      signature = key.described()->md5;
    } else if (finding.signature != KeyFinding::kNoSignature) {
      signature = group.signatures[finding.signature];
    }
    switch (finding.status) {
      case FileCheckStatus::unchanged:
        break;
      case FileCheckStatus::verified_now:
        found.cache_changed = true;
        if (deferred.contains(lookup)) {
          cache.erase(lookup);
          found.pending.insert_or_assign(lookup, signature);
        } else {
          // In key order: where the cache is filled anew (a full check),
          // every line goes at its end.
          cache.insert_or_assign(lookup, signature);
        }
        break;
      case FileCheckStatus::to_download:
        found.queue.insert_or_assign(
            std::string(lookup),
            QueuedFile{
                std::string(key.listed() != nullptr ? key.listed()->path : key.described()->path),
                std::string(signature)});
        // No line stands for a file on its way to being replaced.
        if (cache.erase(lookup) > 0) found.cache_changed = true;
        break;
    }
  }
  return found;
}

// An `.rfs` the patches are laid over again must be an archive: its length
// is theirs, so a normal check takes it at its line, and one that can no
// longer be read as an archive (cut short behind the check's back) would
// fail them. Where the repair is to lay them again, each is looked at as an
// archive, and one that is none is put back like any file found wrong.
void queue_unreadable_archives(const Verification& verification, CheckFindings& found,
                               VerifiedFilesCache& cache) {
  if (found.queue.empty() && found.pending.empty()) return;
  for (const auto& [lookup, length] : verification.run.patched) {
    if (length || found.queue.contains(lookup) || !cache.contains(lookup)) continue;
    const auto listed = verification.listing.find(lookup);
    if (listed == verification.listing.end()) continue;
    auto archive = base::safe_join(verification.run.game_dir, listed->second.path);
    if (!archive) continue;
    auto file = open_for_reading(*archive);
    if (file && ZipReader::open(std::move(*file))) continue;
    const auto described = verification.manifest.find(lookup);
    base::log_info("check_files: {} не читается как архив и будет восстановлен",
                   listed->second.path);
    found.queue[lookup] = QueuedFile{std::string(listed->second.path),
                                     described != verification.manifest.end()
                                         ? std::string(described->second.md5)
                                         : fmt::format("size:{}", listed->second.size)};
    cache.erase(lookup);
    found.cache_changed = true;
  }
}

// What a full check tells before it reads any digest: which of the files the
// patches lay over hold what the patches put there. Those are no finding, as
// keep_patched_files tells after the reading.
std::optional<PatchedFiles> told_patched_files(
    const SyncRun& run, const ListingMap& listing, const ManifestMap& manifest,
    const std::map<std::string, std::optional<std::uint64_t>, std::less<>>& patched) {
  if (!run.full || patched.empty()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> candidates;
  for (const auto& [lookup, length] : patched) {
    const auto listed = listing.find(lookup);
    if (listed == listing.end()) continue;
    const auto described = manifest.find(lookup);
    candidates.emplace(path_form(listed->second.path),
                       described != manifest.end() ? std::string(described->second.md5)
                                                   : fmt::format("size:{}", listed->second.size));
  }
  return look_at_patched_files(run.game_dir, listing, candidates, true);
}

// A queued file that holds what the patches lay over it is current: an
// `.rfs` that is its backup with the patches laid over it, a file that holds
// the last patch's bytes for it. It gets the record a repair and the patches
// would give it, and needs neither the room nor the time to be fetched and
// patched again. Told only while every patch on disk is the listed one. A
// full check also learns whether every file the patches write holds it.
void keep_patched_files(const SyncRun& run, const ListingMap& listing, CheckFindings& found,
                        VerifiedFilesCache& cache, const std::optional<PatchedFiles>& told) {
  if (std::any_of(found.queue.begin(), found.queue.end(), [](const auto& item) {
        return parse_patch_number(item.second.remote_key).has_value();
      })) {
    found.patches_laid = false;
    return;
  }
  if (found.queue.empty() && !run.full) return;
  std::map<std::string, std::string, std::less<>> candidates;
  for (const auto& [lookup, queued] : found.queue) {
    candidates.emplace(path_form(queued.remote_key), queued.expected);
  }
  const PatchedFiles patched =
      told ? *told : look_at_patched_files(run.game_dir, listing, candidates, run.full);
  found.patches_laid = patched.all_laid;
  for (auto queued = found.queue.begin(); queued != found.queue.end();) {
    const QueuedFile& file = queued->second;
    if (!patched.holding.contains(path_form(file.remote_key))) {
      ++queued;
      continue;
    }
    if (queued->first.ends_with(".rfs")) {
      base::log_info(
          "check_files: {} — резервная копия с наложенными патчами, восстановление не нужно",
          file.remote_key);
    } else {
      base::log_info("check_files: {} — файл из патча уже на месте, загрузка не нужна",
                     file.remote_key);
    }
    cache.insert_or_assign(queued->first, file.expected);
    found.cache_changed = true;
    queued = found.queue.erase(queued);
  }
}

// A full check verifies as if nothing were recorded, but what it found right
// keeps its record: an archive's (its folder is brought to its content, and
// the record set aside first, should they differ), and a patch's while every
// file the patches write holds it already. The record of a file it found
// wrong goes.
void keep_verified_records(const ListingMap& listing, const VerifiedFilesCache& recorded,
                           CheckFindings& found, VerifiedFilesCache& cache) {
  for (const auto& [lookup, signature] : found.pending) {
    const auto old = recorded.find(lookup);
    if (old == recorded.end() ||
        !(old->second == signature || md5_signatures_match(old->second, signature))) {
      continue;
    }
    const auto listed = listing.find(lookup);
    if (!found.patches_laid && listed != listing.end() && parse_patch_number(listed->second.path)) {
      continue;
    }
    cache.insert(*old);
    found.cache_changed = true;
  }
}

// Moves the records of the patches, and of the archives and patches still to
// be applied, out of the cache into `pending`, to come back once they have
// been laid again. True when any moved.
bool set_records_aside(const ListingMap& listing, VerifiedFilesCache& cache,
                       VerifiedFilesCache& pending) {
  bool moved = false;
  for (const auto& [lookup, entry] : listing) {
    if (!parse_patch_number(entry.path) && !pending.contains(lookup)) continue;
    if (const auto cached = cache.find(lookup); cached != cache.end()) {
      pending.try_emplace(lookup, cached->second);
      cache.erase(cached);
      moved = true;
    }
  }
  return moved;
}

// What the unpacking after the repair writes, as far as can be told before
// it: an archive still to be fetched is unknown until it arrives, except that
// one without its folder takes about its own size once unpacked; an archive
// on disk that is to be unpacked, what its folder lacks.
std::uint64_t unpacking_bytes(const SyncRun& run, const ListingMap& listing,
                              const CheckFindings& found, const VerifiedFilesCache& cache) {
  std::uint64_t bytes = 0;
  for (const auto& [lookup, entry] : listing) {
    if (!is_archive_key(entry.path)) continue;
    auto archive = base::safe_join(run.game_dir, entry.path);
    if (!archive) continue;
    const fs::path folder = archive_target_folder(*archive);
    std::error_code error;
    const bool has_folder = fs::is_directory(folder, error);
    const auto recorded = cache.find(lookup);
    if (found.queue.contains(lookup)) {
      if (!has_folder) bytes += entry.size;
    } else if (!has_folder || found.pending.contains(lookup) || recorded == cache.end() ||
               !archive_folder_vouched(*archive, recorded->second)) {
      bytes += unpacking_room(*archive, folder);
    }
  }
  return bytes;
}

// The listed size of every queued file.
std::uint64_t bytes_to_fetch(const DownloadQueue& queue, const ListingMap& listing) {
  std::uint64_t bytes = 0;
  for (const auto& [lookup, queued] : queue) {
    if (const auto listed = listing.find(lookup); listed != listing.end()) {
      bytes += listed->second.size;
    }
  }
  return bytes;
}

// Stage 10: archives and patches. Every patch is applied again (an `.rfs`
// that holds its replacements already, and a file that holds a patch's
// bytes, are left as they are). Before an unpacking changes the folder under
// them, `.gver` lists none of them until they have all gone through, so that
// a run stopped halfway is redone by the next check. True when an archive's
// folder was unpacked or a patch rewrote a file.
Result<bool> unpack_and_patch(const SyncRun& run, const ListingMap& listing,
                              const DownloadQueue& queue, VerifiedFilesCache& cache,
                              VerifiedFilesCache& pending) {
  // Set aside before the repair already when anything was queued.
  bool set_aside = !queue.empty();
  const std::function<Status()> before_unpack = [&]() -> Status {
    if (std::exchange(set_aside, true)) return {};
    return set_records_aside(listing, cache, pending) ? save_gver(run.gver_path, cache) : Status{};
  };
  send_progress(run.reporter.channel, "Распаковка архивов…", 98.0f, std::nullopt);
  const Result<bool> unpacked =
      unpack_archives(run.game_dir, listing, unrecorded_archives(queue, pending),
                      archive_signatures(listing, queue, cache, pending), run.full, before_unpack);
  // The patches go on even when an archive could not be unpacked: an `.rfs`
  // the repair restored from its backup is never left without them.
  send_progress(run.reporter.channel, "Применение патчей…", 99.0f, std::nullopt);
  const Result<bool> patched = apply_patches(run.game_dir, listing);
  if (!unpacked) return std::unexpected(unpacked.error());
  if (!patched) return std::unexpected(patched.error());
  if (!pending.empty()) {
    for (const auto& [lookup, signature] : pending) cache.insert_or_assign(lookup, signature);
    // A full check may find them all as `.gver` lists them.
    if (run.full && gver_holds(run.gver_path, cache)) return *unpacked || *patched;
    // What the archives and patches wrote is on disk before `.gver` says so.
    if (const int error = sync_file_system(run.game_dir); error != 0) {
      return fail(flush_failure_text(error, run.game_dir));
    }
    TOLM_CHECK(save_gver(run.gver_path, cache));
  }
  return *unpacked || *patched;
}

// What an interrupted download or restore left beside a file that the check
// finds current goes: the partial file and the record of its progress, where
// the look at the file's folder showed them. A line stands for no file on its
// way to being replaced, so what lies beside a file the check leaves current
// is of no use.
void remove_stale_side_files(const SyncRun& run, const ListedLooks& looks,
                             const ListingMap& listing, const CheckFindings& found,
                             const VerifiedFilesCache& cache) {
  const auto& with_partial_file = looks.with_partial_file;
  const auto& with_side_file = looks.with_side_file;
  if (with_partial_file.empty() && with_side_file.empty()) return;
  for (const auto& [lookup, entry] : listing) {
    const bool partial_file = with_partial_file.contains(&entry);
    const bool side_file = with_side_file.contains(&entry);
    if ((!partial_file && !side_file) || found.queue.contains(lookup) ||
        (!cache.contains(lookup) && !found.pending.contains(lookup))) {
      continue;
    }
    auto file = base::safe_join(run.game_dir, entry.path);
    if (!file) continue;
    const fs::path partial = partial_download_path(*file);
    std::error_code ignored;
    if (partial_file) fs::remove(partial, ignored);
    remove_partial_state(partial);
    base::log_info("check_files: удалён след прерванной загрузки {}", entry.path);
  }
}

// A repair that failed after it put back an `.rfs` (from its backup or the
// server) would leave it without its patches until a check gets through: the
// patches on disk are laid over it again. Their records stay set aside, so
// the next check lays them again too.
void repatch_restored_archives(const SyncRun& run, const ListingMap& listing,
                               const DownloadQueue& queue, const VerifiedFilesCache& cache) {
  const bool restored = std::any_of(queue.begin(), queue.end(), [&](const auto& item) {
    const auto recorded = cache.find(item.first);
    return item.first.ends_with(".rfs") && recorded != cache.end() &&
           (recorded->second == item.second.expected ||
            md5_signatures_match(recorded->second, item.second.expected));
  });
  if (!restored) return;
  if (auto patched = apply_patches(run.game_dir, listing); !patched) {
    base::log_warn("check_files: патчи после неудачного восстановления: {}", patched.error());
  }
}

SyncRun sync_run(const fs::path& game_dir, std::string_view client_url,
                 const std::shared_ptr<RunControl>& control, const ProgressReporter& reporter,
                 bool full, const DownloadOptions& options) {
  return SyncRun{game_dir,
                 client_url,
                 control,
                 reporter,
                 full,
                 options,
                 game_dir / kVerifiedCacheFileName,
                 base::Runtime::given_or_instance(options.runtime)};
}

// Stages 4 to 10, once the cache and the two lists are read and the listed
// files looked at.
Result<bool> sync_with_lists(const SyncRun& run, CacheRead read, ListingMap listing,
                             ManifestMap manifest, ListedLooks looks) {
  const fs::path& game_dir = run.game_dir;
  const std::string_view client_url = run.client_url;
  const std::shared_ptr<RunControl>& control = run.control;
  const ProgressReporter& reporter = run.reporter;
  const bool full = run.full;
  const DownloadOptions& options = run.options;
  // A full check verifies every file as if nothing were recorded.
  VerifiedFilesCache cache;
  VerifiedFilesCache recorded;
  const bool gver_as_read = read.as_written;
  if (full) {
    recorded = std::move(read.lines);
    // The lines of what it finds as recorded are the old ones, not copies.
    cache.share_texts(recorded);
  } else {
    cache = std::move(read.lines);
  }
  report_lists(run, listing, manifest);
  drop_archive_folders(listing, manifest);
  const std::set<std::string, std::less<>> deferred = deferred_keys(listing);
  // A line vouches for a file the patches lay over at the length they give.
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> patched;
  if (full || !cache.empty()) patched = files_patches_lay_over(game_dir, listing);
  const std::optional<PatchedFiles> told = told_patched_files(run, listing, manifest, patched);

  auto verification =
      verify_every_key(run, std::move(listing), std::move(manifest), std::move(looks), cache,
                       std::move(patched), recorded, read.there, told);
  if (verification->on_disk) TOLM_CHECK(verification->on_disk->saved());
  // Whether the findings wrote `.gver` is all that is asked of them from
  // here; they go before the lines they were held to.
  const bool findings_written = verification->on_disk && verification->on_disk->written();
  verification->on_disk.reset();
  // Of the lines a full check read it needs only those of the archives and
  // patches from here, and they go before it makes its own: what it
  // records is held to `.gver` itself.
  VerifiedFilesCache recorded_deferred;
  if (full) {
    for (const auto& lookup : deferred) {
      if (const auto line = recorded.find(lookup); line != recorded.end()) {
        recorded_deferred.insert(*line);
      }
    }
    recorded = VerifiedFilesCache();
  }
  TOLM_TRY(found, apply_check_results(run, *verification, cache, deferred));
  const ListingMap& listing_map = verification->listing;
  const ManifestMap& manifest_map = verification->manifest;
  queue_unreadable_archives(*verification, *found, cache);
  keep_patched_files(run, listing_map, *found, cache, told);
  if (full) keep_verified_records(listing_map, recorded_deferred, *found, cache);
  // The repair may replace what the patches lay over.
  if (!found->queue.empty() && set_records_aside(listing_map, cache, found->pending)) {
    found->cache_changed = true;
  }
  // A full check that finds what `.gver` says leaves it alone: a file (not a
  // link) that held just what a save writes, and was not written since.
  if (full) {
    found->cache_changed = !gver_as_read || findings_written || !gver_holds(run.gver_path, cache);
  }

  // Stage 7: bookkeeping.
  // `.gver` vouches only for what is on disk, wherever a check stops: a
  // file's line stands only while its bytes are that version (for a file the
  // patches lay over: that version with the patches on it), a patch's line
  // only while everything it lays over holds what it wrote. So a line goes,
  // and `.gver` is saved, before what it vouches for is replaced, and comes
  // back only once the replacement is on disk.
  if (found->cache_changed) TOLM_CHECK(save_gver(run.gver_path, cache));
  remove_stale_side_files(run, verification->looks, listing_map, *found, cache);
  const std::uint64_t fetch_bytes = bytes_to_fetch(found->queue, listing_map);
  base::log_info("check_files: проверено записей: {}, в очереди на скачивание: {} ({} байт)",
                 verification->universe.size(), found->queue.size(), fetch_bytes);

  // Stage 8: the up-to-date test.
  if (archive_folders_present(game_dir, listing_map, cache) && found->queue.empty() &&
      found->pending.empty()) {
    send_progress(reporter.channel, "Файлы игры актуальны", 100.0f, std::nullopt);
    // The tables of the check are freed on a blocking thread: the answer
    // need not wait for that.
    run.runtime.spawn_blocking(
        [doomed = std::move(verification), cache = std::move(cache)]() mutable {});
    return false;
  }

  // Stage 9: the repair.
  const std::uint64_t unpack_bytes =
      found->queue.empty() ? 0 : unpacking_bytes(run, listing_map, *found, cache);
  const RepairJob job{.queue = found->queue,
                      .bytes_to_fetch = fetch_bytes,
                      .game_dir = game_dir,
                      .client_url = client_url,
                      .gver_path = run.gver_path,
                      .cache = cache,
                      .deferred = deferred,
                      .pending = found->pending,
                      .listing = listing_map,
                      .manifest = manifest_map,
                      .control = control,
                      .reporter = reporter,
                      .options = options,
                      .unpack_bytes = unpack_bytes};
  if (auto repaired = repair_queued_files(job); !repaired) {
    repatch_restored_archives(run, listing_map, found->queue, cache);
    return std::unexpected(std::move(repaired).error());
  }
  // Lines recorded again for archives and patches that hold their content
  // already change no file.
  TOLM_TRY(rewritten, unpack_and_patch(run, listing_map, found->queue, cache, found->pending));
  const bool changed = !found->queue.empty() || *rewritten;
  send_progress(reporter.channel, changed ? "Обновление клиента завершено" : "Файлы игры актуальны",
                100.0f, std::nullopt);
  return changed;
}

}  // namespace

Result<bool> sync_client_files(const fs::path& game_dir, std::string_view client_url,
                               const std::shared_ptr<RunControl>& control,
                               const ProgressReporter& reporter, bool full,
                               const DownloadOptions& options) {
  const SyncRun run = sync_run(game_dir, client_url, control, reporter, full, options);
  // Stages 1 to 3: the cache, the listing, the manifest. They need nothing of
  // each other: `.gver` and the manifest are read on other threads while the
  // listing's pages come in here, and the listed files are looked at while
  // the manifest is still being read. A failed listing is still the error
  // reported. A server that cannot be reached is waited for, as during the
  // downloads.
  ServerOutage outage(options, control, reporter.channel);
  const auto cache_read = read_cache(run);
  auto manifest_read = run.runtime.spawn([url = std::string(client_url), &outage, cache_read] {
    return load_client_manifest(url, &outage, [&] { return KnownTexts(cache_read.get()->lines); });
  });
  // The listing's pages are asked for at the keys `.gver` holds, or at the
  // manifest's when there are too few, whichever has come.
  const CacheRead* cache = nullptr;
  std::optional<Result<ManifestMap>> manifest;
  const auto ready = [](const auto& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  const auto cache_if_read = [&] {
    if (cache == nullptr && ready(cache_read)) cache = cache_read.get().get();
    return cache;
  };
  const ListingMarkers markers = [&](std::size_t size) -> std::optional<std::vector<std::string>> {
    if (cache_if_read() != nullptr && cache->lines.size() >= size) {
      return every_nth_key(cache->lines, size, [](const auto& entry) { return entry.first; });
    }
    if (!manifest && ready(manifest_read)) manifest = manifest_read.get();
    if (!manifest) return {};
    return *manifest ? manifest_markers(**manifest, size) : std::vector<std::string>();
  };
  const ListingKnownTexts known = [&]() -> std::optional<KnownTexts> {
    if (cache_if_read() == nullptr) return std::nullopt;
    return KnownTexts(cache->lines);
  };
  auto listing = load_bucket_listing(client_url, kMaxListingPages, &outage, markers, known);
  // The pages were read on many threads: what they left free in the heaps
  // goes back before the looks and the check fill them again.
  base::return_free_pages();
  // What the looks found is taken as soon as they end, and their tables go:
  // the manifest may still be on its way.
  ListedLooks looks = listing ? ListedFileLooks(run, *listing).take() : ListedLooks();
  base::return_free_pages();
  if (!manifest) manifest = manifest_read.get();
  if (!listing) return std::unexpected(std::move(listing).error());
  if (!*manifest) return std::unexpected(std::move(*manifest).error());
  return sync_with_lists(run, std::move(*cache_read.get()), std::move(*listing),
                         std::move(**manifest), std::move(looks));
}

Result<bool> sync_client_files_from(const fs::path& game_dir, std::string_view client_url,
                                    ClientLists lists, const std::shared_ptr<RunControl>& control,
                                    const ProgressReporter& reporter, bool full,
                                    const DownloadOptions& options) {
  const SyncRun run = sync_run(game_dir, client_url, control, reporter, full, options);
  auto cache_read = read_cache(run);
  ListedLooks looks = ListedFileLooks(run, lists.listing).take();
  return sync_with_lists(run, std::move(*cache_read.get()), std::move(lists.listing),
                         std::move(lists.manifest), std::move(looks));
}

}  // namespace tolm::files
