#include "files/queued_repair.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "files/content_url.hpp"
#include "files/download_state.hpp"
#include "files/file_io.hpp"
#include "files/file_verify.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupsFolder = "backups";

base::Clock& clock_of(const DownloadOptions& options) {
  return options.clock != nullptr ? *options.clock : base::real_clock();
}

// The signature a finished download has, or none when it is not the expected
// one. `actual` receives what was found, for the log and the error.
std::optional<std::string> verified_download_signature(const fs::path& partial,
                                                       std::string_view expected,
                                                       std::string& actual) {
  if (const auto size = size_signature_value(expected)) {
    std::error_code error;
    const auto length = fs::is_regular_file(partial, error) ? fs::file_size(partial, error) : 0;
    actual = error ? std::string("?") : "size:" + std::to_string(length);
    if (!error && length == *size) return actual;
    return std::nullopt;
  }
  actual = file_md5(partial);
  if (md5_signatures_match(actual, expected)) return actual;
  if (actual.empty()) actual = "?";
  return std::nullopt;
}

// Counters of one run of the stage.
struct RepairCounters {
  std::shared_ptr<std::atomic<std::uint64_t>> done_bytes =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t files_done = 0;
  std::uint64_t files_planned = 0;
  base::Clock::steady_time started;
  // Downloaded files whose data is still on its way to the disk, and the
  // signatures they get in `.gver` once it is there.
  SyncBehind unsynced;
  std::map<fs::path, std::pair<std::string, std::string>> held;  // lookup key, signature
};

// `.gver` may vouch for a file only once its data is on disk.
void record_signature(const RepairJob& job, const std::string& lookup, std::string signature) {
  if (job.deferred.contains(lookup)) {
    job.cache.erase(lookup);
    job.pending[lookup] = std::move(signature);
  } else {
    job.cache[lookup] = std::move(signature);
  }
}

// Makes held files durable, oldest first, until at most `window` bytes stay
// on their way (0: all of them), and records them. True when any was recorded.
Result<bool> settle_held(const RepairJob& job, RepairCounters& counters, std::uint64_t window) {
  std::vector<fs::path> durable;
  const int error = counters.unsynced.settle(window, durable);
  for (const fs::path& file : durable) {
    if (const auto held = counters.held.find(file); held != counters.held.end()) {
      record_signature(job, held->second.first, std::move(held->second.second));
      counters.held.erase(held);
    }
  }
  if (error != 0) {
    counters.held.clear();
    if (const DiskFault fault = disk_fault_of(error); fault != DiskFault::none) {
      return fail(disk_fault_text(fault, job.game_dir));
    }
    return fail("Сброс на диск: {}", base::system_error_text(error));
  }
  return !durable.empty();
}

class FileRepair {
 public:
  FileRepair(const RepairJob& job, RepairCounters& counters, const std::string& lookup,
             const QueuedFile& queued)
      : job_(job), counters_(counters), lookup_(lookup), queued_(queued) {}

  Status run() {
    TOLM_CHECK(wait_download_gate(*job_.control));
    const std::string& remote = queued_.remote_key;
    TOLM_TRY(target, base::safe_join(job_.game_dir, remote));
    target_ = std::move(*target);
    std::error_code error;
    if (const fs::path parent = target_.parent_path(); !parent.empty()) {
      fs::create_directories(parent, error);
      if (error) {
        if (const DiskFault fault = disk_fault_of(error.value()); fault != DiskFault::none) {
          return fail(disk_fault_text(fault, job_.game_dir, still_to_fetch()));
        }
        return fail("Создание {}: {}", parent.string(), base::system_error_text(error));
      }
    }
    if (const auto listed = job_.listing.find(lookup_); listed != job_.listing.end()) {
      size_ = listed->second.size;
    }

    auto backup = base::safe_join(job_.game_dir / kBackupsFolder, remote);
    if (backup && fs::is_regular_file(*backup, error)) {
      if (file_matches(*backup, queued_.expected)) return restore(*backup);
      fs::remove(*backup, error);  // a stale backup is of no use; failures do not matter
    }
    return download();
  }

 private:
  Status restore(const fs::path& backup) {
    const std::string& remote = queued_.remote_key;
    send_progress(job_.reporter.channel, fmt::format("Восстановление из бэкапа {}", remote),
                  std::nullopt, std::nullopt);
    TOLM_CHECK(restore_from_backup(backup, target_));
    // The copy went through the partial file's name; a record of an earlier,
    // interrupted download of it is of no use now.
    remove_partial_state(partial_download_path(target_));
    base::log_info("check_files: восстановлен из бэкапа {}", remote);
    record(file_signature(job_.game_dir, lookup_, remote, job_.manifest, job_.listing,
                          queued_.expected));
    const std::uint64_t done = counters_.done_bytes->fetch_add(size_) + size_;
    ++counters_.files_done;
    float percent = 99.0f;
    if (job_.bytes_to_fetch > 0) {
      percent = std::min(
          static_cast<float>(done) / static_cast<float>(job_.bytes_to_fetch) * 50.0f + 50.0f,
          99.0f);
    }
    report_progress_throttled(job_.reporter,
                              fmt::format("Восстановлен из резервной копии: {}", remote), percent,
                              std::nullopt);
    return save_cache();
  }

  Status download() {
    const std::string& remote = queued_.remote_key;
    send_progress(job_.reporter.channel, fmt::format("Загрузка {}", remote), std::nullopt,
                  std::nullopt);
    const std::string url = client_file_url(job_.client_url, remote);
    const fs::path partial = partial_download_path(target_);

    std::string signature;
    std::string actual;
    for (std::uint32_t attempt = 1;; ++attempt) {
      const std::uint64_t done_before = counters_.done_bytes->load();
      if (auto fetched =
              run_download(url, partial, job_.control, progress_callback(), job_.options);
          !fetched) {
        if (fetched.error().disk_fault != DiskFault::none) {
          counters_.done_bytes->store(done_before);
          return fail(disk_fault_text(fetched.error().disk_fault, job_.game_dir, still_to_fetch()));
        }
        return std::unexpected(std::move(fetched.error().error));
      }
      std::error_code error;
      if (!fs::is_regular_file(partial, error)) {
        return fail(
            "Файл '{}' не был сохранён на диск после загрузки. Возможно, его удалил антивирус.",
            remote);
      }
      if (auto verified = verified_download_signature(partial, queued_.expected, actual)) {
        signature = std::move(*verified);
        break;
      }
      // A wrong file never replaces anything: it goes, and its bytes no longer
      // count towards the progress.
      fs::remove(partial, error);
      remove_partial_state(partial);
      counters_.done_bytes->store(done_before);
      base::log_warn("check_files: скачанный файл {} повреждён (попытка {}/{}): {}, ожидалось {}",
                     remote, attempt, kDownloadAttempts, actual, queued_.expected);
      if (attempt == kDownloadAttempts) {
        return fail(
            "Файл '{}' скачан повреждённым {} раз подряд: {}, ожидалось {}. Попробуйте позже.",
            remote, kDownloadAttempts, actual, queued_.expected);
      }
      const auto& control = job_.control;
      clock_of(job_.options)
          .sleep_for(std::chrono::seconds(std::min<std::uint32_t>(attempt, 3)),
                     [&control] { return control->cancelled.load(); });
    }

    TOLM_CHECK(install_download(partial, target_, clock_of(job_.options)));
    // Kept until now: a kill while the file was checked resumes it whole.
    remove_partial_state(partial);
    std::error_code error;
    const auto length = fs::file_size(target_, error);
    base::log_info("check_files: скачан {} ({} байт)", remote, error ? 0 : length);
    ++counters_.files_done;
    report_download_progress(job_.reporter, remote, counters_.done_bytes->load(),
                             job_.bytes_to_fetch, counters_.files_done, counters_.files_planned,
                             counters_.started);
    // Recorded later: the file is started on its way to the disk, and once
    // more than the window is on its way, the oldest files are made durable
    // and recorded together, while the disk keeps writing the newer ones.
    const bool stale = job_.deferred.contains(lookup_) && job_.cache.erase(lookup_) > 0;
    counters_.held.insert_or_assign(target_, std::make_pair(lookup_, std::move(signature)));
    counters_.unsynced.add(target_, error ? 0 : length);
    bool recorded = false;
    if (counters_.unsynced.bytes() > kUnsyncedWindow) {
      TOLM_TRY(settled, settle_held(job_, counters_, kUnsyncedWindow / 2));
      recorded = *settled;
    }
    if (stale || recorded) return save_cache();
    return {};
  }

  // Carries the counts as they stand when the download begins.
  DownloadProgressCallback progress_callback() const {
    return [reporter = job_.reporter, label = queued_.remote_key, done = counters_.done_bytes,
            total = job_.bytes_to_fetch, files_done = counters_.files_done,
            files_planned = counters_.files_planned,
            started = counters_.started](std::uint64_t bytes) {
      const std::uint64_t now_done = done->fetch_add(bytes) + bytes;
      report_download_progress(reporter, label, now_done, total, files_done, files_planned,
                               started);
    };
  }

  // Archives and patches wait in `pending` until they have been unpacked
  // and applied; any older record of them goes now, so that `.gver` never
  // vouches for a file whose effect is not in the folder.
  void record(std::string signature) { record_signature(job_, lookup_, std::move(signature)); }

  // What the rest of the queue still has to bring, this file included.
  std::uint64_t still_to_fetch() const {
    const std::uint64_t done = counters_.done_bytes->load();
    return job_.bytes_to_fetch > done ? job_.bytes_to_fetch - done : size_;
  }

  Status save_cache() { return save_gver(job_.gver_path, job_.cache); }

  const RepairJob& job_;
  RepairCounters& counters_;
  const std::string& lookup_;
  const QueuedFile& queued_;
  fs::path target_;
  std::uint64_t size_ = 0;
};

}  // namespace

fs::path partial_download_path(const fs::path& target) {
  fs::path partial = target;
  partial += ".download";
  return partial;
}

Status install_download(const fs::path& partial, const fs::path& target, base::Clock& clock) {
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kInstallAttempts; ++attempt) {
    std::error_code error;
    // rename(2) replaces a file, or a link itself, in one step; only a
    // folder in the way has to go first.
    if (fs::is_directory(fs::symlink_status(target, error)) && !fs::remove(target, error) &&
        error) {
      last_error =
          fmt::format("Удаление старого {}: {}", target.string(), base::system_error_text(error));
    } else {
      fs::rename(partial, target, error);
      if (!error) return {};
      if (const DiskFault fault = disk_fault_of(error.value()); fault != DiskFault::none) {
        return fail(disk_fault_text(fault, target.parent_path()));
      }
      last_error = fmt::format("Перемещение {} → {}: {}", partial.string(), target.string(),
                               base::system_error_text(error));
    }
    if (attempt < kInstallAttempts) clock.sleep_for(kInstallRetryPause);
  }
  return fail(std::move(last_error));
}

Status repair_queued_files(const RepairJob& job) {
  RepairCounters counters;
  counters.files_planned = job.queue.size();
  counters.started =
      (job.reporter.clock != nullptr ? *job.reporter.clock : clock_of(job.options)).now();
  Status repaired;
  for (const auto& [lookup, queued] : job.queue) {
    repaired = FileRepair(job, counters, lookup, queued).run();
    if (!repaired) break;
  }
  // The last downloads still wait for their records, also after a failure:
  // a run that ends early loses no finished file.
  if (!counters.unsynced.empty()) {
    auto settled = settle_held(job, counters, 0);
    Status saved = settled ? save_gver(job.gver_path, job.cache) : std::unexpected(settled.error());
    if (repaired && !saved) return saved;
  }
  return repaired;
}

}  // namespace tolm::files
