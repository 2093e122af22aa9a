#include "files/run_control.hpp"

namespace tolm::files {

void RunControl::pause() {
  paused.store(true, std::memory_order_seq_cst);
}

void RunControl::resume() {
  paused.store(false, std::memory_order_seq_cst);
  notifier.notify_all();
}

void RunControl::cancel() {
  cancelled.store(true, std::memory_order_seq_cst);
  paused.store(false, std::memory_order_seq_cst);
  notifier.notify_all();
}

Status wait_download_gate(const RunControl& control) {
  for (;;) {
    if (control.cancelled.load()) return cancelled();
    if (!control.paused.load()) return {};
    // The ticket is taken before the flags are tested again, so a resume or
    // cancel that lands between the test and the wait still wakes us.
    auto ticket = control.notifier.ticket();
    if (control.cancelled.load()) return cancelled();
    if (!control.paused.load()) return {};
    control.notifier.wait(ticket);
  }
}

}  // namespace tolm::files
