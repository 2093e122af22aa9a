#include "files/segment_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "files/download_state.hpp"
#include "files/file_io.hpp"

namespace tolm::files {

namespace {

bool take_number(std::string_view& text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
  auto trim = [](std::string_view& t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  };
  trim(text);
  if (!text.starts_with("bytes")) return std::nullopt;
  text.remove_prefix(5);
  const std::size_t before = text.size();
  trim(text);
  if (text.size() == before) return std::nullopt;
  ContentRange range;
  if (!take_number(text, range.first) || !take(text, '-') || !take_number(text, range.last) ||
      !take(text, '/') || range.last < range.first) {
    return std::nullopt;
  }
  if (text == "*") return range;
  std::uint64_t size = 0;
  if (!take_number(text, size) || !text.empty()) return std::nullopt;
  range.size = size;
  return range;
}

namespace {

std::string visible_ascii(std::string_view text) {
  constexpr std::size_t kLongest = 120;
  std::string out;
  for (char c : text.substr(0, kLongest)) {
    out += (c >= 0x20 && c <= 0x7e) ? c : '?';
  }
  return out;
}

std::uint64_t stored_count(DoneList& done, std::size_t index) {
  std::lock_guard lock(done.mutex);
  return done.counts[index];
}

void store_and_save(const SegmentTask& task, std::uint64_t written) {
  std::lock_guard lock(task.done->mutex);
  task.done->counts[task.index] = written;
  save_partial_state(task.target, PartialState{task.total, task.done->counts});
}

Status segment_attempt(const SegmentTask& task) {
  TOLM_CHECK(wait_download_gate(*task.control));
  const std::uint64_t length = task.last - task.first + 1;
  const std::uint64_t already = stored_count(*task.done, task.index);
  if (already >= length) return {};

  const std::uint64_t position = task.first + already;
  auto response =
      task.client->request(task.url, {{"Range", fmt::format("bytes={}-{}", position, task.last)}},
                           cancel_interrupt(task.control), task.stall_limit);
  if (!response) {
    // A redirect the client does not follow: no retry changes it.
    if (response.error().kind == HttpFailureKind::refused) {
      task.disk->note_lasting(response.error().error);
    }
    return fail("Запрос сегмента: {}", response.error().error);
  }
  // The status and the range are checked before the file is touched, so an
  // answer that is not this range is never written over bytes on disk.
  if (response->status() != 206) {
    note_missing_file(*task.disk, response->status());
    return fail("Сегмент вернул HTTP {} (ожидался 206)", format_http_status(response->status()));
  }
  if (auto wrong = content_range_mismatch(*response, position, task.total)) {
    return fail("Сегмент вернул Content-Range '{}' (ожидался 'bytes {}-{}/{}')", *wrong, position,
                task.last, task.total);
  }

  const std::string path = task.target.string();
  // The engine made the file at its full size; it is neither created nor
  // truncated here, and a link in its place is not followed.
  auto opened = open_existing_for_writing(task.target);
  if (!opened) {
    task.disk->note(errno);
    return fail("Открытие {}: {}", path, opened.error());
  }
  FileHandle file = std::move(*opened);
  if (auto seek = seek_to(file.get(), position); !seek) {
    return fail("Позиционирование: {}", seek.error());
  }

  std::uint64_t written = already;
  auto last_save = task.clock->now();
  for (;;) {
    auto chunk = response->read_chunk();
    if (!chunk) return fail("Получение данных: {}", chunk.error());
    if (chunk->empty()) break;
    if (auto gate = wait_download_gate_holding(*task.control, *task.clock); !gate) {
      // The held chunk is dropped; what is written is recorded, and the
      // connection goes with this attempt.
      if (is_pause_release(gate.error())) store_and_save(task, written);
      return gate;
    }
    // Bytes past the segment's last byte belong to the next segment.
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk->size(), length - written));
    if (auto write = base::write_all(file.get(), chunk->data(), size); !write) {
      task.disk->note(errno);
      return fail("Запись {}: {}", path, write.error());
    }
    written += size;
    if (size > 0 && task.progress && task.progress->has_callback()) task.progress->report(size);
    if (size < chunk->size()) break;
    const auto now = task.clock->now();
    if (now - last_save >= kStateSaveInterval) {
      store_and_save(task, written);
      last_save = now;
    }
  }
  store_and_save(task, written);
  if (const int error = file.close(); error != 0) {
    task.disk->note(error);
    return fail(base::system_error_text(error));
  }
  // A 206 that ends early would otherwise leave zeros inside a file of full
  // length; what did arrive is recorded, and the next attempt asks for the rest.
  if (written < length) {
    return fail("Ответ короче ожидаемого: получено {} из {} байт", written - already,
                length - already);
  }
  return {};
}

}  // namespace

void DiskFaultNote::note(int error_number) {
  if (error_number == ENAMETOOLONG) note_lasting("имя слишком длинное для файловой системы");
  if (error_number == EFBIG) note_lasting("файл больше, чем допускает файловая система");
  if (disk_fault_of(error_number) == DiskFault::none) return;
  int none = 0;
  error_.compare_exchange_strong(none, error_number);
}

void DiskFaultNote::note_lasting(std::string reason) {
  std::lock_guard lock(mutex_);
  if (!lasting_) lasting_ = std::move(reason);
}

std::optional<std::string> DiskFaultNote::lasting() const {
  std::lock_guard lock(mutex_);
  return lasting_;
}

bool note_missing_file(DiskFaultNote& note, int status) {
  if (status != 404 && status != 410) return false;
  note.note_lasting(fmt::format("нет на сервере (HTTP {})", format_http_status(status)));
  return true;
}

void ProgressHolder::report(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (callback_) callback_(bytes);
}

std::optional<std::string> content_range_mismatch(const HttpResponse& response, std::uint64_t first,
                                                  std::uint64_t total) {
  const auto value = response.header("Content-Range");
  const auto range = value ? parse_content_range(*value) : std::nullopt;
  if (range && range->first == first && (!range->size || *range->size == total)) {
    return std::nullopt;
  }
  return visible_ascii(value.value_or(""));
}

HttpInterrupt cancel_interrupt(const std::shared_ptr<RunControl>& control) {
  return [control] { return control->cancelled.load(); };
}

Status download_segment(SegmentTask task) {
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kSegmentAttempts; ++attempt) {
    auto result = segment_attempt(task);
    if (result) return {};
    // An interrupted request fails with its own text: the run's flag tells.
    if (task.control->cancelled.load()) return cancelled();
    // Not a failure: the engine resumes the segment once the pause ends.
    if (is_pause_release(result.error())) return result;
    last_error = std::move(result.error());
    if (task.disk->fault() != DiskFault::none || task.disk->lasting()) break;
    base::log_warn("download: сегмент {}-{}, попытка {}/{}: {}", task.first, task.last, attempt,
                   kSegmentAttempts, last_error);
  }
  return fail("Сегмент {}-{}: {}", task.first, task.last, last_error);
}

}  // namespace tolm::files
