/*
 * Each broadcast raises a counter under the mutex and then wakes all waiters; a ticket is the
 * counter's value, and a wait ends once the counter differs from it.
 */
#include "base/notifier.hpp"

namespace tolm::base {

Notifier::Ticket Notifier::ticket() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Notifier::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
  }
  changed_.notify_all();
}

bool Notifier::wait(Ticket ticket, std::optional<std::chrono::milliseconds> timeout) const {
  std::unique_lock lock(mutex_);
  auto woken = [&] { return epoch_ != ticket; };
  if (!timeout) {
    changed_.wait(lock, woken);
    return true;
  }
  return changed_.wait_for(lock, *timeout, woken);
}

}  // namespace tolm::base
