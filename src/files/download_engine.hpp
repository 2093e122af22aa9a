#pragma once
// The download engine: fetches one URL into one file, resuming where an
// earlier attempt or run stopped. A file of at least 8 MiB on a server that
// answers byte ranges is fetched in up to 8 ranges at once into a file given
// its full size up front; anything else as one stream, each piece of the
// body written from the HTTP client's receive buffer straight into the file.
// (Segments write a chunk at a time: eight writers of single pieces into one
// file would make the file system's lock on it the bottleneck.)
// Progress on disk is recorded in the target's ".state" side file. Five
// attempts with growing pauses; pause and cancel are honoured at every attempt
// and chunk through the run's gate. A pause that lasts closes the transfers
// (a stream that could not resume keeps its one) and the download goes on
// from what is on disk once the run is resumed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "files/file_io.hpp"
#include "files/run_control.hpp"
#include "files/segment_download.hpp"

namespace tolm::files {

inline constexpr std::uint64_t kSegmentedThreshold = 8'388'608;
inline constexpr std::uint64_t kSegmentUnit = 4'194'304;
inline constexpr std::uint64_t kMaxSegments = 8;
inline constexpr std::uint32_t kDownloadAttempts = 5;

struct SegmentPlan {
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  std::uint64_t length = 0;

  std::uint64_t first(std::uint64_t index) const { return index * length; }
  // Inclusive; the last segment also carries the remainder of the division.
  std::uint64_t last(std::uint64_t index) const {
    return index + 1 == count ? total - 1 : (index + 1) * length - 1;
  }
};

// count = total / 4 MiB, at least 1 and at most 8; length = total / count.
SegmentPlan make_segment_plan(std::uint64_t total);

// Where the engine reads time, sleeps and runs its segment tasks; tests give a
// manual clock so that retry pauses and the once-a-second saves need no real
// waiting. What the caller knows of the file comes with them.
struct DownloadOptions {
  base::Clock* clock = &base::real_clock();  // the real clock when null
  base::Runtime* runtime = nullptr;          // the process-wide runtime when null
  // The file's key, named in the errors no retry mends; the URL when empty.
  std::string key;
  // The size the listing and the manifest declare: the server's own size may
  // not exceed it, and the download stops at the first byte past it.
  std::optional<std::uint64_t> declared_size;
  // The longest wait for the next byte before an attempt is given up.
  std::chrono::milliseconds stall_limit = kDownloadStallLimit;
  // A repair that receives no byte for this long tells the page the speed is 0.
  std::chrono::milliseconds stall_after{2000};
  // A lost connection is tried again after pauses that double from the first
  // to the longest, until this long after it was first seen lost.
  std::chrono::milliseconds outage_first_pause{1000};
  std::chrono::milliseconds outage_longest_pause{15000};
  std::chrono::milliseconds outage_limit{120000};
  // Once the file is complete its data starts on its way to the disk, through
  // the descriptor that wrote it, while other downloads go on; the download
  // hands that descriptor over (DownloadDone::file), and the caller makes the
  // data durable through it without opening the file again.
  bool start_writeback = false;
};

// What to do after a failed attempt that was neither cancelled nor a disk
// fault: count it as usual, try again without counting it (the connection was
// lost; the judge has waited), or give up with `text`.
struct AttemptVerdict {
  enum class Kind : std::uint8_t { count, again, give_up };
  Kind kind = Kind::count;
  std::string text;
};
using AttemptJudge =
    std::function<AttemptVerdict(const std::string& url, const std::string& error)>;

// What the caller knows about one file.
struct DownloadHints {
  // The listed size: a file below the segment threshold is fetched with one
  // ranged request instead of a probe and a request.
  std::optional<std::uint64_t> size;
  AttemptJudge judge;
  // The caller knows that no side file lies beside the target (it read the
  // folder): the first attempt starts afresh without looking for one.
  bool no_record = false;
};

// Ends when the target is complete (its side file removed), after 5 failed
// attempts ("{url}: не удалось скачать после 5 попыток: {last error}"), or on
// a cancel ("Операция отменена"; any failed attempt of a cancelled run is
// one). The target and its side file stay for the next
// run when it fails, except after a disk fault (no space, read-only): that
// ends the download at once, removes both and gives the text of
// disk_fault_text; and after a failure no retry mends (the file missing on
// the server, a name or size the file system refuses, more data than
// declared): that ends it at once too, removes both and gives
// "Файл '{key}': {what is wrong}". Without a callback no progress work is done. Making the
// data durable is the caller's (the repair does it before `.gver` records the
// file).
Status download_file(const std::string& url, const std::filesystem::path& target,
                     std::shared_ptr<RunControl> control, DownloadProgressCallback progress = {},
                     const DownloadOptions& options = {});

struct DownloadFailure {
  Error error;
  DiskFault disk_fault = DiskFault::none;
};
// A finished download: the file's length, and whether a side file may lie
// beside it (one was there, or the download saved one).
struct DownloadDone {
  std::uint64_t length = 0;
  bool record_left = true;
  // With start_writeback: the complete file, open, its data on its way to
  // the disk; none where a file completed earlier could not be opened again
  // (its flush then finds why).
  FileHandle file;
};
using DownloadResult = std::expected<DownloadDone, DownloadFailure>;
// download_file, telling a disk fault apart from other failures. A finished
// download keeps its side file: the caller removes it once the file is
// verified and in place, so a run killed in between resumes a complete file
// instead of fetching it again.
DownloadResult run_download(const std::string& url, const std::filesystem::path& target,
                            std::shared_ptr<RunControl> control,
                            DownloadProgressCallback progress = {},
                            const DownloadOptions& options = {}, const DownloadHints& hints = {});

// The file's size, known only when the server answered "bytes=0-0" with 206
// and a usable Content-Range; so a size also means byte ranges work. Never
// fails: any problem gives none. No more of the body is read than the range
// announces: an answer that goes on is dropped.
std::optional<std::uint64_t> probe_download(
    const std::string& url, const HttpInterrupt& interrupt = {},
    std::chrono::milliseconds stall_limit = kDownloadStallLimit);

// The size after the last '/' of a Content-Range value ("bytes 0-0/4096"):
// decimal, blanks around it and one leading '+' allowed; none for anything
// else, for 0, and for a value with a byte that is neither visible ASCII nor
// a tab.
std::optional<std::uint64_t> content_range_total(std::string_view value);

}  // namespace tolm::files
