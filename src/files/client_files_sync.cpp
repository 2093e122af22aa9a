#include "files/client_files_sync.hpp"

#include <exception>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "files/archive_unpack.hpp"
#include "files/bucket_listing.hpp"
#include "files/client_manifest.hpp"
#include "files/distribution_keys.hpp"
#include "files/file_io.hpp"
#include "files/file_verify.hpp"
#include "files/patch_apply.hpp"
#include "files/queued_repair.hpp"
#include "files/verified_cache.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

// What every verification task reads. Tasks own it together, so a sync that
// stops early can leave the tasks it no longer waits for to finish.
struct Verification {
  Verification(ListingMap listing_map, ManifestMap manifest_map, std::vector<std::string> keys,
               const fs::path& game_dir, std::shared_ptr<const VerifiedFilesCache> cache,
               const ProgressReporter& reporter, bool full)
      : listing(std::move(listing_map)),
        manifest(std::move(manifest_map)),
        universe(std::move(keys)),
        run(game_dir, std::move(cache), reporter, universe.size(), full) {}

  const ListingMap listing;
  const ManifestMap manifest;
  const std::vector<std::string> universe;  // ascending byte order
  FileCheckRun run;  // one shared snapshot of the cache, the permits, the counter
};

Result<FileCheckResult> verify_key(Verification& shared, const std::string& lookup) {
  const auto listed = shared.listing.find(lookup);
  const auto described = shared.manifest.find(lookup);
  return check_file_task(shared.run, lookup,
                         listed != shared.listing.end() ? &listed->second : nullptr,
                         described != shared.manifest.end() ? &described->second : nullptr);
}

// Stage 5: the archives' folders leave the listing and the manifest; the rest
// forms the universe.
std::vector<std::string> build_universe(ListingMap& listing, ManifestMap& manifest) {
  FolderSet archive_folders;
  for (const auto& [lookup, entry] : listing) {
    if (is_archive_key(entry.path)) archive_folders.insert(normalize_key(entry.path));
  }
  for (const auto& [lookup, entry] : manifest) {
    if (is_archive_key(entry.path)) archive_folders.insert(normalize_key(entry.path));
  }
  if (!archive_folders.empty()) {
    drop_keys_in_set(listing, archive_folders);
    std::erase_if(manifest,
                  [&](const auto& item) { return key_in_set(item.second.path, archive_folders); });
  }

  std::set<std::string> universe;
  for (const auto& [lookup, entry] : listing) {
    if (lookup.ends_with('/') || is_protected_key(lookup) ||
        key_in_set(entry.path, archive_folders)) {
      continue;
    }
    universe.insert(lookup);
  }
  for (const auto& [lookup, entry] : manifest) {
    if (is_protected_key(lookup) || key_in_set(entry.path, archive_folders)) continue;
    universe.insert(lookup);
  }
  return {universe.begin(), universe.end()};
}

// Archives and numbered patches: their signatures are recorded only once
// they have been unpacked and applied, so `.gver` never vouches for an archive
// whose folder is not its content, or for a patch not applied.
std::set<std::string> deferred_keys(const ListingMap& listing) {
  std::set<std::string> keys;
  for (const auto& [lookup, entry] : listing) {
    if (is_archive_key(entry.path) || parse_patch_number(entry.path)) keys.insert(lookup);
  }
  return keys;
}

// Stage 8: every listed archive has its folder. What an unpacking killed
// midway left beside a folder goes here too.
bool archive_folders_present(const fs::path& game_dir, const ListingMap& listing) {
  bool present = true;
  for (const auto& [lookup, entry] : listing) {
    if (!is_archive_key(entry.path)) continue;
    auto archive = base::safe_join(game_dir, entry.path);
    if (!archive) continue;  // never listed; kept out by the listing step
    const fs::path folder = archive_target_folder(*archive);
    remove_unpack_leftovers(folder);
    std::error_code error;
    if (!fs::is_directory(folder, error)) present = false;
  }
  return present;
}

// The archives stage 10 unpacks even where their folders exist: those the
// repair brought and those verified now but not yet recorded, in lookup key
// order.
std::vector<std::string> archives_to_unpack(const DownloadQueue& queue,
                                            const VerifiedFilesCache& pending,
                                            const ListingMap& listing) {
  std::set<std::string> lookups;
  for (const auto& [lookup, queued] : queue) lookups.insert(lookup);
  for (const auto& [lookup, signature] : pending) lookups.insert(lookup);
  std::vector<std::string> keys;
  for (const std::string& lookup : lookups) {
    if (const auto queued = queue.find(lookup); queued != queue.end()) {
      keys.push_back(queued->second.remote_key);
    } else if (const auto listed = listing.find(lookup); listed != listing.end()) {
      keys.push_back(listed->second.path);
    }
  }
  return keys;
}

}  // namespace

Result<bool> sync_client_files(const fs::path& game_dir, std::string_view client_url,
                               const std::shared_ptr<RunControl>& control,
                               const ProgressReporter& reporter, bool full,
                               const DownloadOptions& options) {
  // Stage 1: the cache.
  const fs::path gver_path = game_dir / kVerifiedCacheFileName;
  if (full) {
    std::error_code ignored;
    fs::remove(gver_path, ignored);
  }
  send_progress(reporter.channel, "Загрузка списка файлов с сервера…", 0.0f, std::nullopt);
  VerifiedFilesCache cache = read_gver(gver_path);

  // Stages 2 to 4: the listing, the manifest, the report.
  auto listing = load_bucket_listing(client_url);
  if (!listing) return fail(std::move(listing.error()));
  auto manifest = load_client_manifest(client_url);
  if (!manifest) return fail(std::move(manifest.error()));
  send_progress(reporter.channel, fmt::format("Список файлов загружен: {}", listing->size()),
                std::nullopt, std::nullopt);
  base::log_info("check_files: листинг S3: {} файлов, манифест: {} файлов", listing->size(),
                 manifest->size());

  // Stage 5: the universe.
  std::vector<std::string> universe = build_universe(*listing, *manifest);
  const std::size_t universe_size = universe.size();
  const std::set<std::string> deferred = deferred_keys(*listing);
  VerifiedFilesCache pending;

  // Stage 6: one task per key, all spawned before the first is awaited; every
  // task reads the same snapshot of the cache, and the results are applied here
  // in universe order.
  const auto verification = std::make_shared<Verification>(
      std::move(*listing), std::move(*manifest), std::move(universe), game_dir,
      std::make_shared<const VerifiedFilesCache>(cache), reporter, full);
  base::Runtime& runtime =
      options.runtime != nullptr ? *options.runtime : base::Runtime::instance();
  std::vector<std::future<Result<FileCheckResult>>> tasks;
  tasks.reserve(universe_size);
  for (std::size_t index = 0; index < universe_size; ++index) {
    tasks.push_back(runtime.spawn_blocking([verification, index] {
      return verify_key(*verification, verification->universe[index]);
    }));
  }

  DownloadQueue queue;
  for (std::size_t index = 0; index < universe_size; ++index) {
    Result<FileCheckResult> result;
    try {
      result = tasks[index].get();
    } catch (const std::exception& failure) {
      return fail("Проверка {}: {}", verification->universe[index], failure.what());
    }
    if (!result) return fail(std::move(result.error()));
    for (const std::string& gone : result->removed_keys) cache.erase(gone);
    switch (result->status) {
      case FileCheckStatus::unchanged:
        break;
      case FileCheckStatus::verified_now:
        if (deferred.contains(result->lookup_key)) {
          cache.erase(result->lookup_key);
          pending[result->lookup_key] = result->signature.value_or(std::string());
        } else {
          cache[result->lookup_key] = result->signature.value_or(std::string());
        }
        break;
      case FileCheckStatus::to_download:
        queue[result->lookup_key] =
            QueuedFile{std::move(result->remote_key), result->signature.value_or(std::string())};
        break;
    }
  }
  tasks.clear();
  const ListingMap& listing_map = verification->listing;
  const ManifestMap& manifest_map = verification->manifest;

  // Stage 7: bookkeeping.
  if (auto saved = save_gver(gver_path, cache); !saved) return fail(std::move(saved.error()));
  std::uint64_t bytes_to_fetch = 0;
  for (const auto& [lookup, queued] : queue) {
    if (const auto listed = listing_map.find(lookup); listed != listing_map.end()) {
      bytes_to_fetch += listed->second.size;
    }
  }
  base::log_info("check_files: проверено записей: {}, в очереди на скачивание: {} ({} байт)",
                 universe_size, queue.size(), bytes_to_fetch);

  // Stage 8: the up-to-date test.
  if (archive_folders_present(game_dir, listing_map) && queue.empty() && pending.empty()) {
    send_progress(reporter.channel, "Файлы игры актуальны", 100.0f, std::nullopt);
    return false;
  }

  // Stage 9: the repair.
  const RepairJob job{queue,   bytes_to_fetch, game_dir, client_url,  gver_path,
                      cache,   deferred,       pending,  listing_map, manifest_map,
                      control, reporter,       options};
  if (auto repaired = repair_queued_files(job); !repaired) return fail(std::move(repaired.error()));

  // Stage 10: archives and patches. Every patch is applied again, also over
  // what it patched before: until they have all gone through, `.gver` lists
  // none of them, so that a run stopped halfway is redone by the next check.
  bool unrecorded = false;
  for (const auto& [lookup, entry] : listing_map) {
    if (!parse_patch_number(entry.path)) continue;
    if (const auto cached = cache.find(lookup); cached != cache.end()) {
      pending.insert_or_assign(lookup, std::move(cached->second));
      cache.erase(cached);
      unrecorded = true;
    }
  }
  if (unrecorded) {
    if (auto saved = save_gver(gver_path, cache); !saved) return fail(std::move(saved.error()));
  }
  send_progress(reporter.channel, "Распаковка архивов…", 98.0f, std::nullopt);
  const std::vector<std::string> unpack_keys = archives_to_unpack(queue, pending, listing_map);
  if (auto unpacked = unpack_archives(game_dir, listing_map, unpack_keys); !unpacked) {
    return fail(std::move(unpacked.error()));
  }
  send_progress(reporter.channel, "Применение патчей…", 99.0f, std::nullopt);
  if (auto patched = apply_patches(game_dir, listing_map); !patched) {
    return fail(std::move(patched.error()));
  }
  if (!pending.empty()) {
    // What the archives and patches wrote is on disk before `.gver` says so.
    sync_file_system(game_dir);
    for (auto& [lookup, signature] : pending) cache.insert_or_assign(lookup, std::move(signature));
    if (auto saved = save_gver(gver_path, cache); !saved) return fail(std::move(saved.error()));
  }
  send_progress(reporter.channel, "Обновление клиента завершено", 100.0f, std::nullopt);
  return true;
}

}  // namespace tolm::files
