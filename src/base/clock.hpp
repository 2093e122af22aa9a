#pragma once
// Time is read and slept through this interface so that tests of long timings
// (retries, periodic loops, the 150 ms throttle, the 10 s watch) run in
// milliseconds.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tolm::base {

class Clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;
  using system_time = std::chrono::system_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual steady_time now() const = 0;
  virtual system_time system_now() const = 0;
  // Sleeps for `d`, or less when `stop` turns true; the real clock checks it at
  // least every 100 ms. Returns false when woken by `stop`.
  virtual bool sleep_for(duration d, const std::function<bool()>& stop = {}) = 0;
};

// The process-wide real clock.
Clock& real_clock();
// The clock an option gives, or the real one where it gives none.
Clock& clock_or_real(Clock* clock);

// A clock that only moves when slept on or advanced: sleeps return at once.
class ManualClock final : public Clock {
 public:
  ManualClock();
  steady_time now() const override;
  system_time system_now() const override;
  bool sleep_for(duration d, const std::function<bool()>& stop = {}) override;
  void advance(duration d);
  // Total time slept through this clock.
  duration slept() const;

 private:
  mutable std::mutex mutex_;
  steady_time steady_;
  system_time system_;
  duration slept_{};
};

}  // namespace tolm::base
