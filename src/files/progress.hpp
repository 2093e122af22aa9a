#pragma once
// Progress records on a command's progress channel: direct sends, a throttle
// shared by every download of one command (at most one message per 150 ms),
// and the download progress message with its size, speed and time-left texts.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace tolm::files {

struct ProgressMessage {
  std::string text;
  std::optional<float> percent;
  std::optional<std::string> detail;
};

// {"text":…,"percent":…,"detail":…}: percent as the shortest decimal that reads
// back as the same float, null when absent or not finite; detail left out when
// absent.
base::Json progress_message_json(const ProgressMessage& message);
// The same as JSON text.
std::string write_progress_message(const ProgressMessage& message);

// The page's per-call channel, implemented by the command bridge. `send`
// hands one message over without blocking and never throws; false means the
// page is gone. A channel that keeps or forwards text takes the message's
// JSON text instead.
class ProgressChannel {
 public:
  virtual ~ProgressChannel() = default;
  virtual bool send(const ProgressMessage& message) {
    return send(write_progress_message(message));
  }
  virtual bool send(const std::string& json) {
    (void)json;
    return false;
  }
};

// Sends at once, without throttling; a refused send is dropped. Safe from any
// thread.
void send_progress(const std::shared_ptr<ProgressChannel>& channel, std::string text,
                   std::optional<float> percent, std::optional<std::string> detail);

inline constexpr std::chrono::milliseconds kProgressInterval{150};

// Copies share the channel and the throttle, so all messages of one command
// are counted together.
struct ProgressReporter {
  struct Throttle {
    std::mutex mutex;
    base::Clock::steady_time last_report;
  };

  std::shared_ptr<ProgressChannel> channel;
  std::shared_ptr<Throttle> throttle;
  base::Clock* clock = nullptr;  // outlives every copy (the real clock or a test's)
};

// The first throttled message passes whenever it comes.
ProgressReporter new_progress_reporter(std::shared_ptr<ProgressChannel> channel,
                                       base::Clock& clock = base::real_clock());

// Sends when at least 150 ms passed since the last message it let through,
// otherwise drops the message.
void report_progress_throttled(const ProgressReporter& reporter, std::string text,
                               std::optional<float> percent, std::optional<std::string> detail);

// Builds "{done} / {total} · {speed} · осталось {hh:mm:ss}" and a percent
// between 50 and 99, and hands them to the throttle. With total 0 the percent
// counts finished files and there is no detail.
void report_download_progress(const ProgressReporter& reporter, const std::string& label,
                              std::uint64_t done, std::uint64_t total, std::uint64_t files_done,
                              std::uint64_t files_planned, base::Clock::steady_time started);

// How much of the transfer's recent running time its speed, and so the time
// left, is measured over: long enough to smooth the bursts of a real line,
// short enough to follow it when it changes.
inline constexpr std::chrono::seconds kSpeedWindow{10};

// The download progress of one repair, every file of it counted together and
// reported through the throttle. Bytes an earlier run left on disk count as
// done but not towards the speed; the percent (50 to 99) never falls. The
// speed is that of the last kSpeedWindow of the time the transfer runs: a
// pause, a stall or a wait for the server stops its clock, and while one
// lasts the detail names it instead of a time left. Safe from any thread;
// messages leave in the order their counts were made.
class DownloadMeter {
 public:
  DownloadMeter(ProgressReporter reporter, std::uint64_t total, std::uint64_t files_planned);

  // Bytes found on disk from an earlier run.
  void add_resumed(std::uint64_t bytes);
  // `counted` more bytes done, `arrived` of them received just now; reported
  // under `label`. Ends a stall or a wait for the server.
  void add_arrived(const std::string& label, std::uint64_t counted, std::uint64_t arrived);
  // Bytes that no longer count (a download found damaged).
  void take_back(std::uint64_t bytes);
  // A restored file: its bytes and the message, without a detail.
  void file_restored(const std::string& text, std::uint64_t bytes);
  void file_downloaded(const std::string& label);
  // One message that the transfer stands still when no byte arrived for
  // `quiet` since the last byte or the end of a pause.
  void report_stall(base::Clock::duration quiet);
  // The run's pause flag as it is now; its setting is told at once, and a
  // pause is no stall.
  void set_paused(bool paused);
  // Sends `text` with a detail saying the repair waits for the server, until
  // bytes arrive again.
  void report_server_wait(std::string text);

  std::uint64_t done() const;
  float percent() const;

 private:
  enum class Hold : std::uint8_t { none, paused, stalled, server };
  // The bytes received by a moment of the running time.
  struct Sample {
    base::Clock::duration ran{};
    std::uint64_t arrived = 0;
  };

  float percent_locked();
  double speed_locked();
  void report_locked(const std::string& label);
  std::optional<std::string> detail_locked();
  void hold_locked(Hold hold);
  void run_again_locked(base::Clock::steady_time now);

  ProgressReporter reporter_;
  std::uint64_t total_;
  std::uint64_t files_planned_;
  mutable std::mutex mutex_;
  Hold hold_ = Hold::none;
  base::Clock::duration ran_{};             // running time before the last hold
  base::Clock::steady_time running_since_;  // the start, or the end of the last hold
  base::Clock::steady_time last_byte_;
  base::Clock::steady_time quiet_since_;  // the last byte or the end of a pause
  std::uint64_t done_ = 0;
  std::uint64_t arrived_ = 0;
  // The window's samples, the first at or before its start.
  std::deque<Sample> samples_{Sample{}};
  std::uint64_t files_done_ = 0;
  float shown_percent_ = 50.0f;
  std::string label_;
};

// "{done} / {total} · {speed} · осталось {hh:mm:ss}".
std::string download_detail(std::uint64_t done, std::uint64_t total, double speed);
// "{done} / {total} · 0 B/s · {why}", for a transfer that stands still.
std::string held_download_detail(std::uint64_t done, std::uint64_t total, std::string_view why);

// The texts of a download progress message; numbers never depend on a locale.
std::string format_size_text(std::uint64_t bytes);
std::string format_speed_text(double bytes_per_second);
std::string format_remaining_time(std::uint64_t seconds);

}  // namespace tolm::files
