#include "files/queued_repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "files/content_url.hpp"
#include "files/download_state.hpp"
#include "files/file_io.hpp"
#include "files/file_verify.hpp"
#include "files/folder_listing.hpp"
#include "files/http_client.hpp"
#include "files/server_outage.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupsFolder = "backups";
// How often the watcher looks for a stall.
constexpr std::chrono::milliseconds kWatchInterval{50};

// The signature a finished download has, or none when it is not the expected
// one. `actual` receives what was found, for the log and the error.
// `length` is the partial file's, found just before.
std::optional<std::string> verified_download_signature(const fs::path& partial,
                                                       std::uint64_t length,
                                                       std::string_view expected,
                                                       std::string& actual) {
  if (const auto size = size_signature_value(expected)) {
    actual = "size:" + std::to_string(length);
    if (length == *size) return actual;
    return std::nullopt;
  }
  actual = file_md5(partial);
  if (md5_signatures_match(actual, expected)) return actual;
  if (actual.empty()) actual = "?";
  return std::nullopt;
}

// A downloaded file in place whose record waits for its data and its name
// to be on disk.
struct HeldFile {
  fs::path target;
  std::string lookup;
  std::string signature;
  std::uint64_t size = 0;
};

// The shared state of one run of the stage.
struct RepairRun {
  explicit RepairRun(const RepairJob& job_in)
      : job(job_in),
        control(job_in.control),
        meter(job_in.reporter, job_in.bytes_to_fetch, job_in.queue.size()) {}

  const RepairJob& job;
  const std::shared_ptr<RunControl>& control;
  DownloadMeter meter;
  std::mutex dispatch;  // files begin one at a time, in queue order
  std::mutex records;   // the caches, `.gver` and the files below
  // Downloaded files in place, their data on its way to the disk since they
  // were complete, and the signatures they get in `.gver` once they are on
  // it; oldest first.
  std::vector<HeldFile> held;
  std::uint64_t held_bytes = 0;
  // One thread at a time waits for the disk, without `records`: the others
  // go on adding files, and wait only when the window is full.
  bool settling = false;
  std::condition_variable settled;
  std::mutex outage_mutex;
  std::optional<base::Clock::steady_time> outage_since;  // when the server was first unreachable
  // Guarded by `dispatch`: folders this run made sure of, and whether the
  // game folder has backups at all (most have none: no look-up per file).
  std::set<fs::path> folders;
  bool has_backups = true;
};

// `.gver` may vouch for a file only once its data is on disk.
void record_signature(const RepairJob& job, const std::string& lookup, std::string_view signature) {
  if (job.deferred.contains(lookup)) {
    job.cache.erase(lookup);
    job.pending.insert_or_assign(lookup, signature);
  } else {
    job.cache.insert_or_assign(lookup, signature);
  }
}

// Makes the names of held files durable, oldest first, until at most
// `window` bytes stay held (0: all of them), with one flush of each of their
// folders, and records them. True when any was recorded. Called with
// `records` held and no other settle running; releases it while the disk is
// waited for.
Result<bool> settle_held(RepairRun& run, std::unique_lock<std::mutex>& lock, std::uint64_t window) {
  std::size_t taken = 0;
  while (taken < run.held.size() && run.held_bytes > window)
    run.held_bytes -= run.held[taken++].size;
  if (taken == 0) return false;
  const auto end = run.held.begin() + static_cast<std::ptrdiff_t>(taken);
  std::vector<HeldFile> oldest(std::make_move_iterator(run.held.begin()),
                               std::make_move_iterator(end));
  run.held.erase(run.held.begin(), end);
  std::vector<fs::path> folders;
  for (const HeldFile& file : oldest) {
    fs::path folder = file.target.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  run.settling = true;
  lock.unlock();
  int error = 0;
  for (const fs::path& folder : folders) {
    if (error == 0) error = sync_folder(folder);
  }
  lock.lock();
  run.settling = false;
  run.settled.notify_all();
  if (error != 0) {
    run.held.clear();
    run.held_bytes = 0;
    return fail(flush_failure_text(error, run.job.game_dir));
  }
  for (HeldFile& file : oldest) record_signature(run.job, file.lookup, std::move(file.signature));
  return true;
}

// Bytes of the partial file that an earlier run recorded and a resume keeps,
// at most the listed size.
std::uint64_t resumable_bytes(const fs::path& partial, std::uint64_t listed) {
  std::error_code error;
  if (!fs::is_regular_file(partial, error)) return 0;
  const auto state = load_partial_state(partial);
  if (!state || state->total != listed) return 0;
  std::uint64_t sum = 0;
  for (const std::uint64_t count : state->done) sum += count;
  return std::min(sum, listed);
}

// The room a partial download holds on disk already, at most the file's
// size: the bytes an earlier run wrote, or the whole file a segmented
// download reserved. Its download keeps that room or frees it first.
std::uint64_t room_held(const fs::path& partial, std::uint64_t size) {
  struct stat info {};
  if (::lstat(partial.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return std::min(size, static_cast<std::uint64_t>(std::max<blkcnt_t>(info.st_blocks, 0)) * 512);
}

// The length of the regular file (not a link) at `path`, 0 for anything else.
std::uint64_t regular_length(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
}

// What the queue adds to the game folder's file system at its peak. Each file
// adds its listed size less the room its partial download holds already and
// less the file it replaces, never below zero; a file on its way sits beside
// the one it replaces, so while files download at once the largest of those
// still take their room; the unpacking follows once they are in place. No
// more than `free` is looked for on disk: the listed bytes tell enough when
// they fit.
std::uint64_t bytes_lacking(const RepairJob& job, std::uint64_t free) {
  std::uint64_t listed_bytes = job.unpack_bytes;
  for (const auto& [lookup, queued] : job.queue) {
    if (const auto listed = job.listing.find(lookup); listed != job.listing.end()) {
      listed_bytes += listed->second.size;
    }
  }
  if (listed_bytes <= free) return listed_bytes;
  std::uint64_t added = 0;
  std::vector<std::uint64_t> replaced;  // the old file's room while the new one arrives
  for (const auto& [lookup, queued] : job.queue) {
    const auto listed = job.listing.find(lookup);
    if (listed == job.listing.end()) continue;
    const std::uint64_t size = listed->second.size;
    std::uint64_t coming = size;
    std::uint64_t old = 0;
    if (const auto target = base::safe_join(job.game_dir, queued.remote_key)) {
      coming -= room_held(partial_download_path(*target), size);
      old = regular_length(*target);
    }
    added += coming > old ? coming - old : 0;
    replaced.push_back(std::min(coming, old));
  }
  const auto at_once = static_cast<std::ptrdiff_t>(std::min(kParallelFiles, replaced.size()));
  std::partial_sort(replaced.begin(), replaced.begin() + at_once, replaced.end(), std::greater<>());
  std::uint64_t in_flight = 0;
  for (auto it = replaced.begin(); it != replaced.begin() + at_once; ++it) in_flight += *it;
  return added + std::max(in_flight, job.unpack_bytes);
}

// Whether the record of an earlier download (or what a kill left of its
// last save) lies beside each queued file, from one read of each of their
// folders: no file is asked after one by one.
std::vector<bool> records_beside(
    const RepairJob& job,
    const std::vector<const std::pair<const std::string, QueuedFile>*>& files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const auto* file : files) paths.push_back(file->second.remote_key);
  TreeLook tree(job.game_dir, std::move(paths), {".download.state", ".download.state.tmp"});
  for (std::size_t folder = 0; folder < tree.folders(); ++folder) tree.look_in(folder);
  std::vector<bool> present(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    present[i] =
        tree.side_file(i, 0) != SideFile::absent || tree.side_file(i, 1) != SideFile::absent;
  }
  return present;
}

// Whether the server answers a request at all, whatever the status; an
// answer the client refuses is one too.
bool server_answers(const std::string& url, const std::shared_ptr<RunControl>& control) {
  auto client = download_http_client();
  if (!client) return false;
  auto response = (*client)->request(url, {{"Range", "bytes=0-0"}}, cancel_interrupt(control));
  return response || response.error().kind == HttpFailureKind::refused;
}

class FileRepair {
 public:
  // `recorded`: whether the record of an earlier download may lie beside the
  // file; none is looked for where the folder's listing showed none.
  FileRepair(RepairRun& run, const std::string& lookup, const QueuedFile& queued, bool recorded)
      : run_(run), job_(run.job), lookup_(lookup), queued_(queued), recorded_(recorded) {}

  // The part that runs in queue order: the gate, the folder, a restore from
  // the backups, or the message that the download begins. True when the file
  // is still to be downloaded.
  Result<bool> prepare() {
    TOLM_CHECK(wait_download_gate(*run_.control));
    const std::string& remote = queued_.remote_key;
    TOLM_TRY(target, base::safe_join(job_.game_dir, remote));
    target_ = std::move(*target);
    std::error_code error;
    if (fs::path parent = target_.parent_path();
        !parent.empty() && !run_.folders.contains(parent)) {
      fs::create_directories(parent, error);
      if (error) {
        if (const DiskFault fault = disk_fault_of(error.value()); fault != DiskFault::none) {
          return fail(disk_fault_text(fault, job_.game_dir, still_to_fetch()));
        }
        return fail("Создание {}: {}", parent.string(), base::system_error_text(error));
      }
      run_.folders.insert(std::move(parent));
    }
    if (const auto listed = job_.listing.find(lookup_); listed != job_.listing.end()) {
      size_ = listed->second.size;
      declared_ = size_;
    } else if (const auto described = job_.manifest.find(lookup_);
               described != job_.manifest.end()) {
      declared_ = described->second.size;
    }

    auto backup = base::safe_join(job_.game_dir / kBackupsFolder, remote);
    if (run_.has_backups && backup && fs::is_regular_file(*backup, error)) {
      if (file_matches(*backup, queued_.expected)) {
        TOLM_CHECK(restore(*backup));
        return false;
      }
      fs::remove(*backup, error);  // a stale backup is of no use; failures do not matter
    }
    send_progress(job_.reporter.channel, fmt::format("Загрузка {}", remote), std::nullopt,
                  std::nullopt);
    return true;
  }

  Status download() {
    const std::string& remote = queued_.remote_key;
    const std::string url = client_file_url(job_.client_url, remote);
    const fs::path partial = partial_download_path(target_);
    // The download keeps to the declared size, names the key in its errors,
    // and starts the file's data on its way to the disk once it is complete.
    DownloadOptions options = job_.options;
    options.key = remote;
    options.declared_size = declared_;
    options.start_writeback = true;
    auto count = std::make_shared<FileCount>();
    count->limit = size_ > 0 ? size_ : std::numeric_limits<std::uint64_t>::max();
    count->counted = recorded_ ? resumable_bytes(partial, size_) : 0;
    if (count->counted > 0) run_.meter.add_resumed(count->counted);

    DownloadHints hints;
    if (job_.listing.contains(lookup_)) hints.size = size_;
    hints.no_record = !recorded_;
    hints.judge = [this, &remote](const std::string& address, const std::string& error) {
      return judge_failure(remote, address, error);
    };

    std::string signature;
    std::string actual;
    DownloadDone done;
    for (std::uint32_t attempt = 1;; ++attempt) {
      auto fetched =
          run_download(url, partial, run_.control, progress_callback(count), options, hints);
      if (!fetched) {
        if (fetched.error().disk_fault != DiskFault::none) {
          run_.meter.take_back(count->counted);
          return fail(disk_fault_text(fetched.error().disk_fault, job_.game_dir, still_to_fetch()));
        }
        return std::unexpected(std::move(fetched.error().error));
      }
      done = std::move(*fetched);
      recorded_ = recorded_ || done.record_left;
      if (auto verified =
              verified_download_signature(partial, done.length, queued_.expected, actual)) {
        signature = std::move(*verified);
        break;
      }
      // A file that is gone could not be read: no retry brings it back.
      if (!base::is_file(partial)) return taken_away();
      // A wrong file never replaces anything: it goes, and its bytes no longer
      // count towards the progress.
      done.file.reset();
      std::error_code error;
      fs::remove(partial, error);
      if (recorded_) remove_partial_state(partial);
      run_.meter.take_back(count->counted);
      count->counted = 0;
      base::log_warn("check_files: скачанный файл {} повреждён (попытка {}/{}): {}, ожидалось {}",
                     remote, attempt, kDownloadAttempts, actual, queued_.expected);
      if (attempt == kDownloadAttempts) {
        return fail(
            "Файл '{}' скачан повреждённым {} раз подряд: {}, ожидалось {}. Попробуйте позже.",
            remote, kDownloadAttempts, actual, queued_.expected);
      }
      const auto& control = run_.control;
      base::clock_or_real(job_.options.clock)
          .sleep_for(std::chrono::seconds(std::min<std::uint32_t>(attempt, 3)),
                     [&control] { return control->cancelled.load(); });
    }

    // Its data is on disk before it takes the file's name: the name holds
    // the old bytes or the whole new ones, wherever the check stops. What
    // did not reach the disk is neither trusted nor resumed. The flush goes
    // through the descriptor the download handed over, open since it wrote.
    if (const int error = done.file ? sync_and_close(done.file) : sync_file_data(partial);
        error != 0) {
      if (error == ENOENT) return taken_away();
      std::error_code ignored;
      fs::remove(partial, ignored);
      remove_partial_state(partial);
      run_.meter.take_back(count->counted);
      return fail(flush_failure_text(error, job_.game_dir));
    }
    TOLM_CHECK(put_in_place(partial));
    // Kept until now: a kill while the file was checked resumes it whole.
    if (recorded_) remove_partial_state(partial);
    base::log_info("check_files: скачан {} ({} байт)", remote, done.length);
    run_.meter.file_downloaded(remote);
    // Recorded later: once more than the window is held, the names of the
    // oldest files are made durable and they are recorded together.
    std::unique_lock lock(run_.records);
    const bool stale = job_.deferred.contains(lookup_) && job_.cache.erase(lookup_) > 0;
    run_.held.push_back(HeldFile{target_, lookup_, std::move(signature), done.length});
    run_.held_bytes += done.length;
    bool recorded = false;
    while (run_.held_bytes > kUnsyncedWindow) {
      if (run_.settling) {
        run_.settled.wait(lock);
        continue;
      }
      TOLM_TRY(settled, settle_held(run_, lock, kUnsyncedWindow / 2));
      recorded = *settled;
      break;
    }
    if (stale || recorded) return save_cache();
    return {};
  }

 private:
  // The finished partial file replaces the target. One that is gone by now
  // was taken by another program: no retry brings it back. The rename tells,
  // so a download that went well costs no look at the file.
  Status put_in_place(const fs::path& partial) {
    if (::rename(partial.c_str(), target_.c_str()) == 0) return {};
    struct stat info {};
    if (errno == ENOENT && ::lstat(partial.c_str(), &info) != 0 && errno == ENOENT) {
      return taken_away();
    }
    return install_download(partial, target_, base::clock_or_real(job_.options.clock));
  }

  // The partial file of a finished download was taken by another program.
  std::unexpected<std::string> taken_away() const {
    return fail("Файл '{}' не был сохранён на диск после загрузки. Возможно, его удалил антивирус.",
                queued_.remote_key);
  }

  // The bytes one file adds to the progress: those already on disk, then
  // those arriving, never more than its listed size (a download that starts
  // over sends again what was counted).
  struct FileCount {
    std::uint64_t counted = 0;
    std::uint64_t limit = 0;
  };

  Status restore(const fs::path& backup) {
    const std::string& remote = queued_.remote_key;
    send_progress(job_.reporter.channel, fmt::format("Восстановление из бэкапа {}", remote),
                  std::nullopt, std::nullopt);
    TOLM_CHECK(restore_from_backup(backup, target_));
    // The copy went through the partial file's name; a record of an earlier,
    // interrupted download of it is of no use now.
    if (recorded_) remove_partial_state(partial_download_path(target_));
    base::log_info("check_files: восстановлен из бэкапа {}", remote);
    std::lock_guard lock(run_.records);
    record_signature(job_, lookup_,
                     file_signature(job_.game_dir, lookup_, remote, job_.manifest, job_.listing,
                                    queued_.expected));
    run_.meter.file_restored(fmt::format("Восстановлен из резервной копии: {}", remote), size_);
    return save_cache();
  }

  // Calls never overlap for one download.
  DownloadProgressCallback progress_callback(const std::shared_ptr<FileCount>& count) const {
    return [&meter = run_.meter, label = queued_.remote_key, count](std::uint64_t bytes) {
      const std::uint64_t room = count->limit - std::min(count->limit, count->counted);
      const std::uint64_t counted = std::min(room, bytes);
      count->counted += counted;
      meter.add_arrived(label, counted, bytes);
    };
  }

  // A failed attempt on a server that answers nothing is a lost connection:
  // it is tried again after growing pauses, the page told, until the outage
  // has lasted the limit.
  AttemptVerdict judge_failure(const std::string& remote, const std::string& url,
                               const std::string& error) {
    const DownloadOptions& options = job_.options;
    if (server_answers(url, run_.control)) {
      std::lock_guard lock(run_.outage_mutex);
      run_.outage_since.reset();
      outage_round_ = 0;
      return {};
    }
    if (run_.control->cancelled.load()) return {};
    base::Clock& clock = base::clock_or_real(options.clock);
    const auto now = clock.now();
    base::Clock::steady_time since;
    {
      std::lock_guard lock(run_.outage_mutex);
      if (!run_.outage_since) run_.outage_since = now;
      since = *run_.outage_since;
    }
    if (now - since >= options.outage_limit) {
      base::log_warn("check_files: нет связи с сервером, {} не скачан: {}", remote, error);
      return {AttemptVerdict::Kind::give_up,
              fmt::format("Не удалось скачать {}: нет связи с сервером", remote)};
    }
    const auto pause = outage_pause(options, outage_round_++);
    base::log_warn("check_files: нет связи с сервером ({}): {}; повтор через {} с", remote, error,
                   outage_seconds(pause));
    run_.meter.report_server_wait(outage_retry_text(pause));
    const auto& control = run_.control;
    clock.sleep_for(pause, [&control] { return control->cancelled.load(); });
    return {AttemptVerdict::Kind::again, {}};
  }

  // What the rest of the queue still has to bring, this file included.
  std::uint64_t still_to_fetch() const {
    const std::uint64_t done = run_.meter.done();
    return job_.bytes_to_fetch > done ? job_.bytes_to_fetch - done : size_;
  }

  Status save_cache() { return save_gver(job_.gver_path, job_.cache); }

  RepairRun& run_;
  const RepairJob& job_;
  const std::string& lookup_;
  const QueuedFile& queued_;
  fs::path target_;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> declared_;  // by the listing, else the manifest
  std::uint32_t outage_round_ = 0;
  bool recorded_;
};

// Tells the page of a pause or a stall until `finished`; a pause is no stall.
void watch_for_stalls(RepairRun& run, std::mutex& mutex, std::condition_variable& wake,
                      const bool& finished) {
  std::unique_lock lock(mutex);
  while (!finished) {
    const bool paused = run.control->paused.load();
    run.meter.set_paused(paused);
    if (!paused) run.meter.report_stall(run.job.options.stall_after);
    wake.wait_for(lock, kWatchInterval);
  }
}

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
    // folder in the way has to go first, looked for once the rename fails.
    fs::rename(partial, target, error);
    bool folder_stays = false;
    std::error_code looked;
    if (error && fs::is_directory(fs::symlink_status(target, looked))) {
      folder_stays = !fs::remove(target, error) && error;
      if (!folder_stays) fs::rename(partial, target, error);
    }
    if (folder_stays) {
      last_error =
          fmt::format("Удаление старого {}: {}", target.string(), base::system_error_text(error));
    } else {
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
  // What cannot fit is not begun: what the queue adds (bytes an earlier run
  // left on disk count) against the free space, before the first byte.
  if (const auto free = free_space(job.game_dir)) {
    if (const std::uint64_t lacking = bytes_lacking(job, *free); lacking > *free) {
      base::log_warn("check_files: не хватает места: нужно ещё {} байт, свободно {}", lacking,
                     *free);
      return fail(disk_fault_text(DiskFault::no_space, job.game_dir, lacking));
    }
  }
  RepairRun run(job);
  struct stat backups {};
  run.has_backups =
      ::stat((job.game_dir / kBackupsFolder).c_str(), &backups) == 0 || errno != ENOENT;
  std::vector<const std::pair<const std::string, QueuedFile>*> files;
  files.reserve(job.queue.size());
  for (const auto& entry : job.queue) files.push_back(&entry);
  const std::vector<bool> recorded = records_beside(job, files);
  std::vector<std::optional<Error>> errors(files.size());
  std::mutex errors_mutex;
  std::size_t next = 0;  // guarded by run.dispatch
  std::atomic<bool> stop{false};

  // After a failure no file begins; those in flight run to their end, so
  // nothing already fetched is lost.
  auto failed = [&](std::size_t index, Error error) {
    std::lock_guard errors_lock(errors_mutex);
    if (!errors[index]) errors[index] = std::move(error);
    stop.store(true);
  };
  auto work = [&] {
    for (;;) {
      std::unique_lock lock(run.dispatch);
      if (stop.load() || next == files.size()) return;
      const std::size_t index = next++;
      FileRepair file(run, files[index]->first, files[index]->second, recorded[index]);
      Result<bool> prepared = file.prepare();
      if (!prepared) return failed(index, std::move(prepared).error());
      lock.unlock();
      if (!*prepared) continue;
      if (Status repaired = file.download(); !repaired) {
        return failed(index, std::move(repaired).error());
      }
    }
  };
  // An exception would end the process on a thread of its own; it ends the
  // stage instead, after any file's own error.
  auto worker = [&] {
    try {
      work();
    } catch (const std::exception& error) {
      failed(files.size() - 1, fmt::format("Загрузка файлов: {}", error.what()));
    }
  };

  std::mutex watch_mutex;
  std::condition_variable watch_wake;
  bool finished = false;
  // Where the system makes no more threads, fewer files download at once,
  // and a pause or a stall goes untold.
  std::vector<std::thread> watcher;
  if (!base::start_thread(watcher,
                          [&] { watch_for_stalls(run, watch_mutex, watch_wake, finished); })) {
    base::log_warn("check_files: поток наблюдения за загрузкой не создан");
  }
  const std::size_t worker_count = std::min<std::size_t>(kParallelFiles, files.size());
  std::vector<std::thread> workers;
  workers.reserve(worker_count);
  for (std::size_t i = 1; i < worker_count; ++i) {
    if (!base::start_thread(workers, worker)) {
      base::log_warn("check_files: файлы загружаются в {} потоках из {}", workers.size() + 1,
                     worker_count);
      break;
    }
  }
  if (worker_count > 0) worker();
  for (auto& thread : workers) thread.join();
  {
    std::lock_guard lock(watch_mutex);
    finished = true;
  }
  watch_wake.notify_all();
  for (auto& thread : watcher) thread.join();

  // The error of the first file in queue order that failed.
  Status repaired;
  for (auto& error : errors) {
    if (error) {
      repaired = std::unexpected(std::move(*error));
      break;
    }
  }
  // The last downloads still wait for their records, also after a failure:
  // a run that ends early loses no finished file.
  std::unique_lock lock(run.records);
  if (!run.held.empty()) {
    auto settled = settle_held(run, lock, 0);
    Status saved = settled ? save_gver(job.gver_path, job.cache) : std::unexpected(settled.error());
    if (repaired && !saved) return saved;
  }
  return repaired;
}

}  // namespace tolm::files
