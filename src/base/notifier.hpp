#pragma once
// A broadcast notifier: a broadcast wakes every current waiter and leaves no
// permit behind. A ticket taken before testing a condition completes at the
// first broadcast made after it was taken, so no wake-up between the test and
// the wait is lost.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tolm::base {

class Notifier {
 public:
  using Ticket = std::uint64_t;

  Ticket ticket() const;
  void notify_all();
  // Waits for a broadcast made after `ticket` was taken; with a timeout,
  // returns false when it passed first.
  bool wait(Ticket ticket, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Ticket epoch_ = 0;
};

}  // namespace tolm::base
