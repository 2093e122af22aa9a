#pragma once
// The repair stage of the file check: the queued files, begun in queue order
// and up to eight downloads at once, are each restored from the game folder's
// "backups" or downloaded beside their place, checked against their expected
// signature and moved into place; after each file its signature enters the
// verified-files cache and `.gver` is rewritten, so an interrupted run loses
// no finished file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "files/client_manifest.hpp"
#include "files/distribution_keys.hpp"
#include "files/download_engine.hpp"
#include "files/progress.hpp"
#include "files/run_control.hpp"
#include "files/verified_cache.hpp"

namespace tolm::files {

struct QueuedFile {
  std::string remote_key;  // the listed path key: names the file on the server and on disk
  std::string expected;    // the manifest's MD5, or "size:" and the listed size
};
// Lookup key → queued file; std::map keeps byte order.
using DownloadQueue = std::map<std::string, QueuedFile, std::less<>>;

// Files downloaded at once, as many as the ranges of one segmented download.
inline constexpr std::size_t kParallelFiles = 8;
inline constexpr std::uint32_t kInstallAttempts = 5;
// Downloaded files in place whose names may not be on disk yet, not yet
// recorded in `.gver`, before the repair makes the oldest names durable.
inline constexpr std::uint64_t kUnsyncedWindow = std::uint64_t{64} * 1024 * 1024;
inline constexpr std::chrono::milliseconds kInstallRetryPause{500};

// The target's full name with ".download" appended (a.bin → a.bin.download).
std::filesystem::path partial_download_path(const std::filesystem::path& target);

// Replaces the target by the finished partial file with a rename over it, so
// the target is never missing and a link there is replaced, not followed; a
// folder in the way is deleted first. Five attempts 500 ms apart; the error of the last one,
// "Удаление старого {}: {}" or "Перемещение {} → {}: {}", or at once the text of a read-only disk.
// The partial file stays when it fails.
Status install_download(const std::filesystem::path& partial, const std::filesystem::path& target,
                        base::Clock& clock = base::real_clock());

// What the stage works on; every reference outlives the call.
struct RepairJob {
  const DownloadQueue& queue;
  std::uint64_t bytes_to_fetch;  // the listed sizes of the queued keys, summed
  const std::filesystem::path& game_dir;
  std::string_view client_url;
  const std::filesystem::path& gver_path;
  VerifiedFilesCache& cache;  // receives the signature of each finished file
  // Lookup keys of archives and patches: their signatures go to `pending`
  // instead, to be recorded once they are unpacked and applied.
  const std::set<std::string, std::less<>>& deferred;
  VerifiedFilesCache& pending;
  const ListingMap& listing;
  const ManifestMap& manifest;
  const std::shared_ptr<RunControl>& control;
  const ProgressReporter& reporter;
  const DownloadOptions& options;
  // What the unpacking after the repair is known to write.
  std::uint64_t unpack_bytes = 0;
};

// Succeeds when every queued file is in place; ends with the error of the
// first file in queue order that failed; after a failure no file begins, and
// those in flight run to their end. A queue that would add more than the game
// folder's file system has free ends it before the first byte, with the text
// of a full disk: each file adds its size less the file it replaces; while
// files download at once their old files are still there; the unpacking
// follows. A server that answers nothing is waited
// for (the page told) up to the options' outage limit. A
// full or read-only disk ends it at once with a text that names the game
// folder and, for a full disk, what is still to be fetched. A downloaded file
// takes its name only once its data is on disk (its data starts on its way as
// soon as it is complete, and each download waits for its own), so a name
// holds the old bytes or the whole new ones; a flush that fails ends the
// stage with the disk's text and its file goes. The file enters the cache
// once its name is on disk too: up to kUnsyncedWindow behind, the names of
// the oldest files are made durable together, and the last ones before the
// stage ends (also when it fails). No file is looked for one by one: the
// records of earlier downloads are learnt from one read of each folder.
// Where the system makes no more threads, fewer files download at once.
// A downloaded file is checked before it replaces anything: against the
// manifest's MD5, or the listed size for a file the manifest does not name. A
// mismatch deletes the partial file and counts as a failed attempt; after the
// fifth the stage fails with a text naming the file. A cancel ends it with
// a cancel.
Status repair_queued_files(const RepairJob& job);

}  // namespace tolm::files
