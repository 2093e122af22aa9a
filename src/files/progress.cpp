/*
 * Turns download counts into progress messages on a command's channel. A ProgressReporter's copies
 * share one Throttle, whose mutex-guarded last_report lets at most one throttled message through
 * per kProgressInterval, while send_progress skips the throttle. DownloadMeter keeps its byte and
 * file counts and its hold state under its own mutex. It derives a percent that never falls and a
 * speed over a window of running time, then sends chunk reports through the throttle and changes
 * of state at once. The size, speed and time texts are shared by the meter and
 * report_download_progress.
 */
#include "files/progress.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"

namespace tolm::files {

namespace {

// The number the float's shortest decimal form reads as, integral when that
// form has neither a point nor an exponent, as a JSON reader takes it. A
// float widened to double would be written as 0.10000000149011612 for 0.1f.
base::Json percent_json(std::optional<float> percent) {
  if (!percent || !std::isfinite(*percent)) return nullptr;
  const std::string text = fmt::format("{}", *percent);
  const char* const first = text.data();
  const char* const last = text.data() + text.size();
  // 50.0f formats as "50" and becomes the integer 50; 0.1f formats as "0.1" and is read back as
  // the double 0.1, not the widened float.
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t whole = 0;
    if (std::from_chars(first, last, whole).ec == std::errc()) return whole;
  }
  double number = 0;
  std::from_chars(first, last, number);
  return number;
}

}  // namespace

base::Json progress_message_json(const ProgressMessage& message) {
  // Built in order with room for every member: the file check sends one
  // message per file.
  base::Json json = base::Json::object();
  auto& members = json.get_ref<base::Json::object_t&>();
  members.reserve(3);
  members.emplace_back("text", message.text);
  members.emplace_back("percent", percent_json(message.percent));
  if (message.detail) members.emplace_back("detail", *message.detail);
  return json;
}

std::string write_progress_message(const ProgressMessage& message) {
  return base::dump_json(progress_message_json(message));
}

void send_progress(const std::shared_ptr<ProgressChannel>& channel, std::string text,
                   std::optional<float> percent, std::optional<std::string> detail) {
  // Without a channel nothing is sent.
  if (!channel) return;
  // A page that went away is not the reporter's failure.
  channel->send(ProgressMessage{std::move(text), percent, std::move(detail)});
}

ProgressReporter new_progress_reporter(std::shared_ptr<ProgressChannel> channel,
                                       base::Clock& clock) {
  auto throttle = std::make_shared<ProgressReporter::Throttle>();
  // One interval back: the first call sees exactly kProgressInterval elapsed, which the strict `<`
  // check lets through.
  throttle->last_report = clock.now() - kProgressInterval;
  return {std::move(channel), std::move(throttle), &clock};
}

void report_progress_throttled(const ProgressReporter& reporter, std::string text,
                               std::optional<float> percent, std::optional<std::string> detail) {
  {
    // The check and the update are one step under the mutex, so two threads cannot both pass
    // within one interval; the send happens after the lock is released.
    std::lock_guard lock(reporter.throttle->mutex);
    auto now = reporter.clock->now();
    if (now - reporter.throttle->last_report < kProgressInterval) return;
    reporter.throttle->last_report = now;
  }
  send_progress(reporter.channel, std::move(text), percent, std::move(detail));
}

std::string format_size_text(std::uint64_t bytes) {
  // Binary units under decimal labels: 1,572,864 bytes is 1.5 MiB and prints as "2 MB"; anything
  // under 1 MiB is in KB, so 500 bytes prints "0 KB".
  constexpr std::uint64_t kGiB = 1'073'741'824;
  constexpr std::uint64_t kMiB = 1'048'576;
  auto n = static_cast<double>(bytes);
  if (bytes >= kGiB) return fmt::format("{:.2f} GB", n / static_cast<double>(kGiB));
  if (bytes >= kMiB) return fmt::format("{:.0f} MB", n / static_cast<double>(kMiB));
  return fmt::format("{:.0f} KB", n / 1024.0);
}

std::string format_speed_text(double v) {
  // 3072.0 prints "3 KB/s", 2,097,152.0 prints "2.0 MB/s".
  if (v >= 1'048'576.0) return fmt::format("{:.1f} MB/s", v / 1'048'576.0);
  if (v >= 1024.0) return fmt::format("{:.0f} KB/s", v / 1024.0);
  return fmt::format("{:.0f} B/s", v);
}

std::string format_remaining_time(std::uint64_t r) {
  // 3725 s gives "01:02:05"; hours do not wrap at 24, so 90000 s gives "25:00:00".
  return fmt::format("{:02}:{:02}:{:02}", r / 3600, (r % 3600) / 60, r % 60);
}

namespace {

// Seconds of a span, at least 0.1; a negative span counts as none.
double floored_seconds(base::Clock::duration span) {
  // Split into whole seconds and a nanosecond remainder; 1.5 s becomes 1 + 0.5. The 0.1 floor
  // keeps every division by this result away from zero.
  const auto since = std::max(span, base::Clock::duration::zero());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  const double elapsed =
      static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  return std::max(elapsed, 0.1);
}

double seconds_since(base::Clock::steady_time started, base::Clock::steady_time now) {
  return floored_seconds(now - started);
}

// Between 50 and 99: bytes against the total, or finished files where no
// total is known.
float download_percent(std::uint64_t done, std::uint64_t total, std::uint64_t files_done,
                       std::uint64_t files_planned) {
  float percent = 0.0f;
  // Without a byte total, 3 of 4 files give 3/4·50+50 = 87.5; zero planned files count as one.
  // With a total, 1 of 2 bytes gives 75.
  if (total == 0) {
    const float planned = static_cast<float>(std::max<std::uint64_t>(files_planned, 1));
    percent = static_cast<float>(files_done) / planned * 50.0f + 50.0f;
  } else {
    percent = static_cast<float>(done) / static_cast<float>(total) * 50.0f + 50.0f;
  }
  // Capped at 99, even when done exceeds total.
  return std::min(percent, 99.0f);
}

}  // namespace

std::string download_detail(std::uint64_t done, std::uint64_t total, double speed) {
  std::uint64_t remaining = 0;
  if (speed > 0) {
    // Bytes past the total count as none left; a speed of 0 leaves the time at "00:00:00".
    double left = static_cast<double>(done >= total ? 0 : total - done) / speed;
    // Saturate instead of converting an out-of-range double (undefined).
    if (left >= 18446744073709551616.0) {
      remaining = std::numeric_limits<std::uint64_t>::max();
    } else if (left > 0) {
      remaining = static_cast<std::uint64_t>(left);
    }
  }
  return fmt::format("{} / {} · {} · осталось {}", format_size_text(done), format_size_text(total),
                     format_speed_text(speed), format_remaining_time(remaining));
}

std::string held_download_detail(std::uint64_t done, std::uint64_t total, std::string_view why) {
  return fmt::format("{} / {} · {} · {}", format_size_text(done), format_size_text(total),
                     format_speed_text(0.0), why);
}

DownloadMeter::DownloadMeter(ProgressReporter reporter, std::uint64_t total,
                             std::uint64_t files_planned)
    : reporter_(std::move(reporter)),
      total_(total),
      files_planned_(files_planned),
      running_since_(reporter_.clock->now()),
      last_byte_(running_since_),
      quiet_since_(running_since_) {}

void DownloadMeter::add_resumed(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  done_ += bytes;
}

void DownloadMeter::add_arrived(const std::string& label, std::uint64_t counted,
                                std::uint64_t arrived) {
  std::lock_guard lock(mutex_);
  const auto now = reporter_.clock->now();
  done_ += counted;
  arrived_ += arrived;
  // A piece already on its way when a pause began does not end the pause.
  if (hold_ == Hold::stalled || hold_ == Hold::server) run_again_locked(now);
  // The stall timer now counts from this byte.
  last_byte_ = now;
  quiet_since_ = now;
  label_ = label;
  report_locked(label);
}

void DownloadMeter::take_back(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped at zero: 100 done minus 300 taken back leaves 0 rather than wrapping.
  done_ -= std::min(done_, bytes);
}

void DownloadMeter::file_restored(const std::string& text, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  done_ += bytes;
  ++files_done_;
  // Without a size to weigh by, a restore shows the last percent.
  const float percent = total_ == 0 ? 99.0f : percent_locked();
  report_progress_throttled(reporter_, text, percent, std::nullopt);
}

void DownloadMeter::file_downloaded(const std::string& label) {
  std::lock_guard lock(mutex_);
  ++files_done_;
  label_ = label;
  report_locked(label);
}

void DownloadMeter::report_stall(base::Clock::duration quiet) {
  std::lock_guard lock(mutex_);
  // Reported once per hold: only while running, only after some label was seen, and only once
  // `quiet` has passed.
  if (hold_ != Hold::none || label_.empty() || reporter_.clock->now() - quiet_since_ < quiet) {
    return;
  }
  hold_locked(Hold::stalled);
  // Told at once: a change of state is not thinned out like the chunks are.
  send_progress(reporter_.channel, label_, percent_locked(), detail_locked());
}

void DownloadMeter::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  // Setting the same state again sends nothing.
  if (paused == (hold_ == Hold::paused)) return;
  const auto now = reporter_.clock->now();
  if (!paused) {
    // Resuming restarts the running clock and the quiet period, so the pause itself is never taken
    // for a stall.
    run_again_locked(now);
    quiet_since_ = now;
    return;
  }
  hold_locked(Hold::paused);
  // A pause message needs a label to show and a total for its detail.
  if (!label_.empty() && total_ != 0) {
    send_progress(reporter_.channel, label_, percent_locked(), detail_locked());
  }
}

void DownloadMeter::report_server_wait(std::string text) {
  std::lock_guard lock(mutex_);
  // A server wait does not override a pause, but its text is still sent.
  if (hold_ != Hold::paused) hold_locked(Hold::server);
  send_progress(reporter_.channel, std::move(text), percent_locked(), detail_locked());
}

std::uint64_t DownloadMeter::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

float DownloadMeter::percent() const {
  std::lock_guard lock(mutex_);
  return shown_percent_;
}

float DownloadMeter::percent_locked() {
  // The max keeps the shown percent from falling, e.g. after take_back lowers done_.
  shown_percent_ =
      std::max(shown_percent_, download_percent(done_, total_, files_done_, files_planned_));
  return shown_percent_;
}

// The running time ends with the last byte: the quiet that led to the hold
// is no part of it.
void DownloadMeter::hold_locked(Hold hold) {
  // Running time is added only when leaving the running state; moving from one hold to another,
  // such as stalled to server, adds nothing.
  if (hold_ == Hold::none) {
    ran_ += std::max(last_byte_ - running_since_, base::Clock::duration::zero());
  }
  hold_ = hold;
}

void DownloadMeter::run_again_locked(base::Clock::steady_time now) {
  hold_ = Hold::none;
  running_since_ = now;
}

std::optional<std::string> DownloadMeter::detail_locked() {
  // Without a total there is no detail, held or not.
  if (total_ == 0) return std::nullopt;
  switch (hold_) {
    case Hold::paused:
      return held_download_detail(done_, total_, "пауза");
    case Hold::stalled:
      return held_download_detail(done_, total_, "ожидание данных");
    case Hold::server:
      return held_download_detail(done_, total_, "ожидание сервера");
    case Hold::none:
      break;
  }
  return download_detail(done_, total_, speed_locked());
}

// The bytes received over the last kSpeedWindow of running time (all of it
// while it is shorter), from samples taken at least kSampleStep apart.
double DownloadMeter::speed_locked() {
  constexpr std::chrono::milliseconds kSampleStep{250};
  // Total running time: what ran before the last hold plus the current run. This is only reached
  // while running, since holds return earlier.
  const auto ran = ran_ + (reporter_.clock->now() - running_since_);
  // A new sample at most every 250 ms of running time; samples_ is never empty, so back() is
  // valid.
  if (ran - samples_.back().ran >= kSampleStep) samples_.push_back({ran, arrived_});
  while (samples_.size() > 1 && samples_[1].ran <= ran - kSpeedWindow) samples_.pop_front();
  const Sample& from = samples_.front();
  return static_cast<double>(arrived_ - from.arrived) / floored_seconds(ran - from.ran);
}

void DownloadMeter::report_locked(const std::string& label) {
  const float percent = percent_locked();
  report_progress_throttled(reporter_, label, percent, detail_locked());
}

void report_download_progress(const ProgressReporter& reporter, const std::string& label,
                              std::uint64_t done, std::uint64_t total, std::uint64_t files_done,
                              std::uint64_t files_planned, base::Clock::steady_time started) {
  const float percent = download_percent(done, total, files_done, files_planned);
  if (total == 0) {
    report_progress_throttled(reporter, label, percent, std::nullopt);
    return;
  }
  // Unlike the meter, this speed averages every byte over all time since `started`.
  const double speed = static_cast<double>(done) / seconds_since(started, reporter.clock->now());
  report_progress_throttled(reporter, label, percent, download_detail(done, total, speed));
}

}  // namespace tolm::files
