#include "files/download_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <future>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "files/download_state.hpp"
#include "files/file_io.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

// A link is never taken for the partial file.
std::optional<std::uint64_t> length_on_disk(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

// Reserves the blocks up front where the file system can (a full disk shows
// at once, and segment writes need not allocate), else sets the length alone.
// Either way the file reads as zeros where nothing was written.
Status preallocate(int fd, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EFBIG;
    return fail(base::system_error_text(EFBIG));
  }
  if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0) return {};
  if (errno != EOPNOTSUPP && errno != ENOSYS) return fail(base::system_error_text(errno));
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    return fail(base::system_error_text(errno));
  }
  return {};
}

std::string describe_exception(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "неизвестная ошибка";
  }
}

}  // namespace

SegmentPlan make_segment_plan(std::uint64_t total) {
  SegmentPlan plan;
  plan.total = total;
  plan.count = std::clamp<std::uint64_t>(total / kSegmentUnit, 1, kMaxSegments);
  plan.length = total / plan.count;
  return plan;
}

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte > 0x7e) && c != '\t') return std::nullopt;
  }
  if (const auto slash = value.rfind('/'); slash != std::string_view::npos) {
    value.remove_prefix(slash + 1);
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  std::uint64_t total = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), total);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || total == 0) {
    return std::nullopt;
  }
  return total;
}

std::optional<std::uint64_t> probe_download(const std::string& url, const HttpInterrupt& interrupt,
                                            std::chrono::milliseconds stall_limit) {
  // The one byte asked for, or a little more where the server announces it:
  // read to its end, the connection serves the next request.
  constexpr std::uint64_t kLongestProbeBody = 65'536;
  auto client = download_http_client();
  if (!client) return std::nullopt;
  auto response = (*client)->get(url, {{"Range", "bytes=0-0"}}, interrupt, stall_limit);
  // Any other answer is dropped unread: a 200 here may be the whole file.
  if (!response || response->status() != 206) return std::nullopt;
  const auto range = response->header("Content-Range");
  if (!range) return std::nullopt;
  const auto total = content_range_total(*range);
  // A body that goes on past the range it announces (the whole file, or no
  // end at all) is dropped where it passes it; the connection goes with it.
  const auto announced = parse_content_range(*range);
  const std::uint64_t allowed =
      announced ? std::min(announced->last - announced->first, kLongestProbeBody - 1) + 1 : 1;
  std::uint64_t received = 0;
  while (received <= allowed) {
    auto chunk = response->read_chunk();
    if (!chunk || chunk->empty()) break;
    received += chunk->size();
  }
  return total;
}

namespace {

// What one attempt found, for the call that made it.
struct AttemptOutcome {
  bool fresh = false;         // no side file lies beside the target: none is looked for
  std::uint64_t length = 0;   // the file's length once complete
  bool record_saved = false;  // a side file was written
  FileHandle file;            // the complete file, for the caller's flush
};

// What the stages of one attempt at one file share.
struct Attempt {
  const std::string& url;
  const fs::path& target;
  const std::shared_ptr<RunControl>& control;
  const std::shared_ptr<ProgressHolder>& progress;
  const DownloadOptions& options;
  const std::shared_ptr<DiskFaultNote>& note;
  AttemptOutcome& outcome;
};

// A file complete on disk, its data sent on its way to the disk where the
// caller asks for it, through `file` when the attempt holds it open (one
// completed earlier is opened for it).
Status finished_file(const Attempt& attempt, std::uint64_t length, FileHandle file = {}) {
  if (attempt.options.start_writeback) {
    if (file) {
      start_writing_out(file.get());
    } else {
      file = start_writing_out(attempt.target);
    }
    attempt.outcome.file = std::move(file);
  }
  attempt.outcome.length = length;
  return {};
}

Status download_segmented(const Attempt& attempt, std::uint64_t total) {
  const auto& [url, target, control, progress, options, note, outcome] = attempt;
  const SegmentPlan plan = make_segment_plan(total);
  auto done = std::make_shared<DoneList>();
  // The segments save their counts as they go.
  outcome.record_saved = true;
  const auto state = outcome.fresh ? std::nullopt : load_partial_state(target);
  FileHandle made;  // the file made here, where it stays open for its flush
  if (state && state->total == plan.total && state->done.size() == plan.count &&
      length_on_disk(target) == plan.total) {
    done->counts = state->done;
    const std::uint64_t on_disk =
        std::accumulate(done->counts.begin(), done->counts.end(), std::uint64_t{0});
    if (on_disk != 0) {
      base::log_info("download: возобновление {} (уже на диске {} из {} байт)", url, on_disk,
                     plan.total);
    }
  } else {
    // A record left by an earlier download would match the fresh, zero-filled
    // file by size and let a later attempt skip ranges never fetched; it goes
    // before the file is made.
    if (!outcome.fresh) remove_partial_state(target);
    const std::string path = target.string();
    auto file = create_for_writing(target);
    if (!file) {
      note->note(errno);
      return fail("Создание {}: {}", path, file.error());
    }
    // A file that could not get its size is of no use to anyone: it goes.
    auto sized = preallocate(file->get(), plan.total);
    const int size_error = sized ? 0 : errno;
    const int closed = sized && options.start_writeback ? 0 : file->close();
    if (!sized || closed != 0) {
      if (size_error == EFBIG) {
        note->note_lasting(
            fmt::format("{} байт — больше, чем допускает файловая система", plan.total));
      }
      note->note(!sized ? size_error : closed);
      std::error_code ignored;
      fs::remove(target, ignored);
      return fail("Предвыделение {}: {}", path,
                  !sized ? sized.error() : base::system_error_text(closed));
    }
    done->counts.assign(plan.count, 0);
    made = std::move(*file);
  }

  TOLM_TRY(client, download_http_client());

  base::Runtime& runtime = base::Runtime::given_or_instance(options.runtime);
  std::vector<std::future<Status>> tasks;
  tasks.reserve(plan.count);
  for (std::uint64_t index = 0; index < plan.count; ++index) {
    SegmentTask task{.url = url,
                     .target = target,
                     .client = *client,
                     .control = control,
                     .progress = progress,
                     .done = done,
                     .first = plan.first(index),
                     .last = plan.last(index),
                     .total = plan.total,
                     .index = static_cast<std::size_t>(index),
                     .clock = &base::clock_or_real(options.clock),
                     .disk = note,
                     .stall_limit = options.stall_limit};
    tasks.push_back(runtime.spawn(
        [task = std::move(task)]() mutable { return download_segment(std::move(task)); }));
  }
  // Every task is awaited, also after a failure; the error kept is that of
  // the failing segment with the highest index. Segments that let their
  // connections go for a pause fail the attempt only when nothing else did.
  std::optional<Error> error;
  bool released = false;
  for (auto& task : tasks) {
    try {
      if (auto result = task.get(); !result) {
        if (is_pause_release(result.error())) {
          released = true;
        } else {
          error = std::move(result).error();
        }
      }
    } catch (...) {
      error = fmt::format("Задача сегмента: {}", describe_exception(std::current_exception()));
    }
  }
  if (error) return std::unexpected(std::move(*error));
  if (released) return std::unexpected(pause_release());
  return finished_file(attempt, plan.total, std::move(made));
}

// Where a stream resumes. A record counts only bytes that reached the file,
// but a kill may come after later bytes were written and before the next
// save: the file may be longer than its record, and resumes from the
// recorded count.
struct StreamStart {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> on_disk;
  bool complete = false;  // nothing left to fetch
};

StreamStart stream_start(const fs::path& target, std::optional<std::uint64_t> total) {
  StreamStart start;
  if (!total) return start;
  start.on_disk = length_on_disk(target);
  // Without the file there is nothing a record could resume.
  const auto state = start.on_disk ? load_partial_state(target) : std::nullopt;
  if (state && state->total == *total && state->done.size() == 1 && state->done[0] <= *total &&
      start.on_disk && *start.on_disk >= state->done[0]) {
    start.offset = state->done[0];
  }
  if (start.offset == *total && start.offset > 0) {
    // Complete; anything beyond the recorded end is cut off.
    std::error_code error;
    if (start.on_disk != start.offset) fs::resize_file(target, start.offset, error);
    if (!error) {
      start.complete = true;
      return start;
    }
    start.offset = 0;
  }
  return start;
}

// A request that got no answer; a refused one (a redirect the client does
// not follow) is a lasting failure: no retry changes the server's answer.
std::unexpected<std::string> failed_request(const std::string& url, const HttpFailure& failure,
                                            DiskFaultNote& note) {
  if (failure.kind == HttpFailureKind::refused) note.note_lasting(failure.error);
  return fail("Запрос {}: {}", url, failure.error);
}

// The head of the answer to a request from `offset` on: a resume takes only
// the 206 of that very range (bytes at another place would be appended at
// the wrong offset), a fresh start any 2xx.
Result<HttpResponse> request_stream(const Attempt& attempt, std::uint64_t offset,
                                    std::optional<std::uint64_t> total) {
  const auto& [url, target, control, progress, options, note, outcome] = attempt;
  TOLM_TRY(client, download_http_client());
  HttpHeaderList headers;
  if (offset > 0) headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  auto response = (*client)->request(url, headers, cancel_interrupt(control), options.stall_limit);
  if (!response) return failed_request(url, response.error(), *note);
  const int status = response->status();
  note_missing_file(*note, status);
  if (offset > 0) {
    if (status != 206) {
      return fail("Возобновление вернуло HTTP {} (ожидался 206)", format_http_status(status));
    }
    if (auto wrong = content_range_mismatch(*response, offset, *total)) {
      return fail("Возобновление вернуло Content-Range '{}' (ожидался 'bytes {}-{}/{}')", *wrong,
                  offset, *total - 1, *total);
    }
  } else if (status < 200 || status > 299) {
    return fail("HTTP {}", format_http_status(status));
  }
  return std::move(*response);
}

// The file of one stream attempt and the bytes in it.
struct StreamFile {
  const fs::path& target;
  std::optional<std::uint64_t> total;
  FileHandle handle;
  std::uint64_t offset = 0;
  // The most the file may hold: the declared size, else the server's own.
  std::optional<std::uint64_t> limit;
  AttemptOutcome& outcome;

  // Without a known size there is nothing to resume against.
  void save_record() const {
    if (!total) return;
    save_partial_state(target, PartialState{*total, {offset}});
    outcome.record_saved = true;
  }
};

// A resume opens the file at its recorded end, cutting off what lies beyond
// the record (it is not trusted); a fresh start makes the file anew.
Result<FileHandle> open_stream_file(const fs::path& target, const StreamStart& start,
                                    DiskFaultNote& note) {
  const std::string path = target.string();
  if (start.offset == 0) {
    auto created = create_for_writing(target);
    if (!created) {
      note.note(errno);
      return fail("Создание {}: {}", path, created.error());
    }
    return created;
  }
  auto opened = open_existing_for_writing(target);
  if (!opened) {
    note.note(errno);
    return fail("Открытие {}: {}", path, opened.error());
  }
  if (start.on_disk != start.offset &&
      ::ftruncate(opened->get(), static_cast<off_t>(start.offset)) != 0) {
    note.note(errno);
    return fail("Открытие {}: {}", path, base::system_error_text(errno));
  }
  if (auto seek = seek_to(opened->get(), start.offset); !seek) {
    return fail("Открытие {}: {}", path, seek.error());
  }
  return opened;
}

// Each piece of the body goes from the HTTP client's receive buffer straight
// into the file, after the gate: no copy on the way, no buffer growing in
// between, and every byte counted is in the file. The record is saved about
// once a second, and when the body stops early: the next attempt or run
// resumes there.
Status receive_stream(HttpResponse& response, StreamFile& file, const RunControl& control,
                      ProgressHolder& progress, DiskFaultNote& note, base::Clock& clock) {
  bool sink_failed = false;  // its error comes back as it made it
  const HttpResponse::BodySink sink = [&](std::string_view piece) -> Status {
    // A stream that can resume lets its connection go when a pause lasts;
    // one that would start over keeps it.
    auto gate =
        file.total ? wait_download_gate_holding(control, clock) : wait_download_gate(control);
    if (!gate) {
      sink_failed = true;  // the piece is dropped
      return gate;
    }
    // Nothing past the size the file may have reaches the disk: a server
    // that sends without end would otherwise fill it.
    if (file.limit && piece.size() > *file.limit - std::min(*file.limit, file.offset)) {
      const std::string reason =
          fmt::format("сервер прислал больше данных, чем заявлено ({} байт)", *file.limit);
      note.note_lasting(reason);
      sink_failed = true;
      return fail(reason);
    }
    if (auto write = base::write_all(file.handle.get(), piece.data(), piece.size()); !write) {
      note.note(errno);
      sink_failed = true;
      return fail("Запись {}: {}", file.target.string(), write.error());
    }
    file.offset += piece.size();
    if (progress.has_callback()) progress.report(piece.size());
    return {};
  };
  auto last_save = clock.now();
  for (;;) {
    auto got = response.read_to(sink);
    if (!got) {
      file.save_record();
      if (sink_failed) return std::unexpected(std::move(got).error());
      return fail("Получение данных: {}", got.error());
    }
    if (*got == 0) return {};
    if (file.total) {
      const auto now = clock.now();
      if (now - last_save >= kStateSaveInterval) {
        file.save_record();
        last_save = now;
      }
    }
  }
}

// A body that ends before the size the server reported is not a whole file;
// its bytes are on disk and recorded, so the next attempt resumes. A whole
// file's data starts on its way to the disk, where asked, through the
// descriptor that wrote it, which then goes to the caller open.
Status finish_stream(const Attempt& attempt, StreamFile& file, std::uint64_t start) {
  const bool whole = !file.total || file.offset >= *file.total;
  if (whole && attempt.options.start_writeback) {
    return finished_file(attempt, file.offset, std::move(file.handle));
  }
  if (const int error = file.handle.close(); error != 0) {
    attempt.note->note(error);
    return fail("Сброс буфера {}: {}", file.target.string(), base::system_error_text(error));
  }
  if (!whole) {
    file.save_record();
    return fail("Ответ короче ожидаемого: получено {} из {} байт", file.offset - start,
                *file.total - start);
  }
  file.outcome.length = file.offset;
  return {};
}

// A stream resumes from its record when the file holds at least the recorded
// bytes (a kill may come after later bytes reached the file); what lies
// beyond the record is cut off.
Status download_stream(const Attempt& attempt, std::optional<std::uint64_t> total) {
  const auto& [url, target, control, progress, options, note, outcome] = attempt;
  const StreamStart start = outcome.fresh ? StreamStart{} : stream_start(target, total);
  if (start.complete) return finished_file(attempt, start.offset);
  TOLM_TRY(response, request_stream(attempt, start.offset, total));
  TOLM_TRY(handle, open_stream_file(target, start, *note));
  StreamFile file{target,
                  total,
                  std::move(*handle),
                  start.offset,
                  options.declared_size ? options.declared_size : total,
                  outcome};
  TOLM_CHECK(receive_stream(*response, file, *control, *progress, *note,
                            base::clock_or_real(options.clock)));
  return finish_stream(attempt, file, start.offset);
}

// A server whose own size passes the declared one fails for good: no retry
// makes it keep to the listing and the manifest.
Status within_declared_size(std::optional<std::uint64_t> total, const DownloadOptions& options,
                            DiskFaultNote* note) {
  if (!total || !options.declared_size || *total <= *options.declared_size) return {};
  std::string reason =
      fmt::format("сервер отдаёт {} байт вместо заявленных {}", *total, *options.declared_size);
  if (note != nullptr) note->note_lasting(reason);
  return fail(std::move(reason));
}

// A fresh start of a file known to be small: one GET from the first byte on
// brings the body, and a 206 tells the size and that ranges work (so the
// record lets a later attempt resume); any other 2xx is a plain stream.
Status download_small(const Attempt& attempt, std::optional<std::uint64_t>& probed) {
  const auto& [url, target, control, progress, options, note, outcome] = attempt;
  TOLM_TRY(client, download_http_client());
  auto response = (*client)->request(url, {{"Range", "bytes=0-"}}, cancel_interrupt(control),
                                     options.stall_limit);
  if (!response) return failed_request(url, response.error(), *note);
  const int status = response->status();
  note_missing_file(*note, status);
  std::optional<std::uint64_t> total;
  if (status == 206) {
    const auto range = response->header("Content-Range");
    total = range ? content_range_total(*range) : std::nullopt;
    if (!total) return fail("Ответ 206 без размера в Content-Range");
    if (auto wrong = content_range_mismatch(*response, 0, *total)) {
      return fail("Ответ вернул Content-Range '{}' (ожидался 'bytes 0-{}/{}')", *wrong, *total - 1,
                  *total);
    }
    probed = total;
    TOLM_CHECK(within_declared_size(total, options, note.get()));
  } else if (status < 200 || status > 299) {
    return fail("HTTP {}", format_http_status(status));
  }
  TOLM_TRY(handle, open_stream_file(target, StreamStart{}, *note));
  StreamFile file{
      target, total, std::move(*handle), 0, options.declared_size ? options.declared_size : total,
      outcome};
  TOLM_CHECK(receive_stream(*response, file, *control, *progress, *note,
                            base::clock_or_real(options.clock)));
  return finish_stream(attempt, file, 0);
}

// One attempt: the probe, then one of the two modes (a small file of a
// known size: one request); `probed` receives the size the server told.
Status download_once(const Attempt& attempt, std::optional<std::uint64_t>& probed,
                     std::optional<std::uint64_t> known_size) {
  const auto& [url, target, control, progress, options, note, outcome] = attempt;
  if (known_size && *known_size > 0 && *known_size < kSegmentedThreshold) {
    const StreamStart start = outcome.fresh ? StreamStart{} : stream_start(target, known_size);
    if (start.complete) return finished_file(attempt, start.offset);
    // A record to resume from keeps the probe, which checks its size first.
    if (start.offset == 0) return download_small(attempt, probed);
  }
  const auto total = probe_download(url, cancel_interrupt(control), options.stall_limit);
  if (total) probed = total;
  TOLM_CHECK(within_declared_size(total, options, note.get()));
  if (total && *total >= kSegmentedThreshold) {
    base::log_info("download: сегментная загрузка {} ({} байт, {} сегментов)", url, *total,
                   make_segment_plan(*total).count);
    return download_segmented(attempt, *total);
  }
  return download_stream(attempt, total);
}

}  // namespace

DownloadResult run_download(const std::string& url, const fs::path& target,
                            std::shared_ptr<RunControl> control, DownloadProgressCallback progress,
                            const DownloadOptions& options, const DownloadHints& hints) {
  auto holder = std::make_shared<ProgressHolder>(std::move(progress));
  auto disk = std::make_shared<DiskFaultNote>();
  // Only the first attempt may take the caller's word that no side file is
  // there: a failed one may leave one.
  AttemptOutcome outcome{.fresh = hints.no_record};
  const Attempt each{.url = url,
                     .target = target,
                     .control = control,
                     .progress = holder,
                     .options = options,
                     .note = disk,
                     .outcome = outcome};
  std::optional<std::uint64_t> size;
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    if (auto gate = wait_download_gate(*control); !gate) {
      return std::unexpected(DownloadFailure{std::move(gate).error()});
    }
    auto result = download_once(each, size, hints.size);
    if (result) {
      return DownloadDone{outcome.length, !hints.no_record || outcome.record_saved,
                          std::move(outcome.file)};
    }
    outcome.fresh = false;
    outcome.record_saved = true;
    // An interrupted request fails with its own text: the run's flag tells.
    if (control->cancelled.load()) return std::unexpected(DownloadFailure{cancelled().error()});
    if (is_pause_release(result.error())) {
      // The pause lasted: the transfers let their connections go with their
      // bytes recorded. The gate above waits for the resume, and the next
      // attempt, which uses up none, goes on from what is on disk.
      base::log_info("download: пауза, соединения закрыты ({})", url);
      --attempt;
      continue;
    }
    last_error = std::move(result.error());
    if (const DiskFault fault = disk->fault(); fault != DiskFault::none) {
      // No retry cures a full or read-only disk. What was written would only
      // take the space the user is asked to free.
      base::log_warn("download: {} ({}): {}", url, target.string(), last_error);
      std::error_code ignored;
      fs::remove(target, ignored);
      remove_partial_state(target);
      return std::unexpected(
          DownloadFailure{disk_fault_text(fault, target.parent_path(), size), fault});
    }
    if (auto lasting = disk->lasting()) {
      // No retry brings a missing file back, makes a name or size acceptable
      // to the file system, or makes the server keep to what it declared.
      base::log_warn("download: {} ({}): {}", url, target.string(), last_error);
      std::error_code ignored;
      fs::remove(target, ignored);
      remove_partial_state(target);
      return std::unexpected(DownloadFailure{
          fmt::format("Файл '{}': {}", options.key.empty() ? url : options.key, *lasting)});
    }
    if (hints.judge) {
      AttemptVerdict verdict = hints.judge(url, last_error);
      if (verdict.kind == AttemptVerdict::Kind::give_up) {
        return std::unexpected(DownloadFailure{std::move(verdict.text)});
      }
      if (verdict.kind == AttemptVerdict::Kind::again) {
        --attempt;  // a lost connection uses up no attempt
        continue;
      }
    }
    base::log_warn("download: попытка {}/{} не удалась ({}): {}", attempt, kDownloadAttempts, url,
                   last_error);
    if (attempt < kDownloadAttempts) {
      // A cancel ends the pause early; the next gate then reports it.
      base::clock_or_real(options.clock)
          .sleep_for(std::chrono::seconds(std::min<std::uint32_t>(attempt, 3)),
                     [&control] { return control->cancelled.load(); });
    }
  }
  return std::unexpected(DownloadFailure{fmt::format("{}: не удалось скачать после {} попыток: {}",
                                                     url, kDownloadAttempts, last_error)});
}

Status download_file(const std::string& url, const fs::path& target,
                     std::shared_ptr<RunControl> control, DownloadProgressCallback progress,
                     const DownloadOptions& options) {
  auto result = run_download(url, target, std::move(control), std::move(progress), options);
  if (!result) return std::unexpected(std::move(result.error().error));
  if (const int error = result->file.close(); error != 0) {
    return fail("Сброс буфера {}: {}", target.string(), base::system_error_text(error));
  }
  remove_partial_state(target);
  return {};
}

}  // namespace tolm::files
