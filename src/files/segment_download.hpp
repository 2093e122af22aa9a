#pragma once
// One segment of a segmented download: fetches its byte range with range
// requests, writes it in place into the partial file (which already has its
// full size), records its progress in the shared done list and the side file,
// honours pause and cancel between chunks, and retries up to three times. A
// pause that lasts ends the task with the pause release, its bytes recorded.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "files/file_io.hpp"
#include "files/http_client.hpp"
#include "files/run_control.hpp"

namespace tolm::files {

inline constexpr std::uint32_t kSegmentAttempts = 3;
// A running download records its counts at most this often per writer.
inline constexpr std::chrono::seconds kStateSaveInterval{1};

// Takes the number of bytes just written to the target.
using DownloadProgressCallback = std::function<void(std::uint64_t bytes)>;

// The progress callback of one download. The engine and all its segments call
// it only through report(), so calls never overlap.
class ProgressHolder {
 public:
  explicit ProgressHolder(DownloadProgressCallback callback = {})
      : callback_(std::move(callback)) {}
  bool has_callback() const { return static_cast<bool>(callback_); }
  void report(std::uint64_t bytes);

 private:
  std::mutex mutex_;
  DownloadProgressCallback callback_;
};

// One count per segment: the bytes of that segment, from its first byte, on
// disk as of the last save. The lock is held for the whole write of the side
// file, so saves never overlap and each carries every segment's latest count.
struct DoneList {
  std::mutex mutex;
  std::vector<std::uint64_t> counts;
};

// What no further attempt of one download can cure, as any of its writers
// and readers met it first: a fault of the local disk (no space, read-only),
// or another lasting failure (the file is missing on the server, the file
// system refuses its name or its size, the server sends more than declared).
class DiskFaultNote {
 public:
  // Keeps `error_number` when it is a disk fault and none was kept before; a
  // name or a size the file system refuses is kept as a lasting failure.
  void note(int error_number);
  DiskFault fault() const { return disk_fault_of(error_.load()); }
  // Keeps the first lasting failure: what is wrong with the file, worded to
  // follow its name.
  void note_lasting(std::string reason);
  std::optional<std::string> lasting() const;

 private:
  std::atomic<int> error_{0};
  mutable std::mutex mutex_;
  std::optional<std::string> lasting_;  // guarded by mutex_
};

// A status that says the file is not on the server (404, 410): no retry
// brings it back. Noted as a lasting failure; true when it was one.
bool note_missing_file(DiskFaultNote& note, int status);

struct SegmentTask {
  std::string url;
  std::filesystem::path target;
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<RunControl> control;
  std::shared_ptr<ProgressHolder> progress;
  std::shared_ptr<DoneList> done;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t total = 0;
  std::size_t index = 0;
  base::Clock* clock = &base::real_clock();
  std::shared_ptr<DiskFaultNote> disk = std::make_shared<DiskFaultNote>();
  std::chrono::milliseconds stall_limit = kDownloadStallLimit;
};

// Success once the segment is complete on disk; a cancel ("Операция
// отменена") when an attempt fails in a cancelled run, whatever stopped it;
// the pause release when a pause lasted;
// "Сегмент {first}-{last}: {error}" after the third failed attempt, or at once
// after a disk fault or a lasting failure (noted in `disk`).
Status download_segment(SegmentTask task);

// A Content-Range value: "bytes a-b/size" or "bytes a-b/*", with blanks
// around the value and at least one after "bytes"; none for anything else
// and for b < a.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> size;  // none for "*"
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// The Content-Range of a 206 answer to a request for the bytes from `first`
// on must start there and, where it states a size, state `total`. Returns the
// header as received (visible ASCII only) when it does not fit, none when it
// does.
std::optional<std::string> content_range_mismatch(const HttpResponse& response, std::uint64_t first,
                                                  std::uint64_t total);

// A request aborts its waits soon after the run is cancelled, so a cancel is
// answered even while the server sends nothing.
HttpInterrupt cancel_interrupt(const std::shared_ptr<RunControl>& control);

}  // namespace tolm::files
