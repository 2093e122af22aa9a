/*
 * Implements the clock interface twice. RealClock reads the system's steady and wall clocks and
 * sleeps for real. ManualClock keeps both times and the slept total under one mutex and moves them
 * only in sleep_for and advance.
 */
#include "base/clock.hpp"

#include <algorithm>
#include <thread>

namespace tolm::base {

namespace {

class RealClock final : public Clock {
 public:
  steady_time now() const override { return std::chrono::steady_clock::now(); }
  system_time system_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(duration d, const std::function<bool()>& stop) override {
    constexpr duration kSlice = std::chrono::milliseconds(100);
    auto deadline = now() + d;
    for (;;) {
      if (stop && stop()) return false;
      auto left = deadline - now();
      if (left <= duration::zero()) return true;
      // With a stop check the wait is cut into 100 ms slices so that stop is polled. Without one
      // the remainder is slept whole, and the loop repeats only if that sleep ended early.
      std::this_thread::sleep_for(stop ? std::min(left, kSlice) : left);
    }
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

Clock& clock_or_real(Clock* clock) {
  return clock != nullptr ? *clock : real_clock();
}

ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      system_(std::chrono::sys_days{std::chrono::year{2025} / 3 / 7}) {}

Clock::steady_time ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

Clock::system_time ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

bool ManualClock::sleep_for(duration d, const std::function<bool()>& stop) {
  if (stop && stop()) return false;
  std::lock_guard lock(mutex_);
  steady_ += d;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  // Only sleeps count toward slept(): advance moves time without adding to it, and a stop that is
  // already true moves nothing.
  slept_ += d;
  return true;
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  steady_ += d;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

Clock::duration ManualClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

}  // namespace tolm::base
