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

namespace {

// `paused` is read before `cancelled`: a cancel sets `cancelled` before it
// clears `paused`, so a cleared pause seen here is always followed by a
// cancel that is seen too. The other order could pass once after a cancel.
bool may_pass(const RunControl& control, Status& verdict) {
  const bool paused = control.paused.load();
  if (control.cancelled.load()) {
    verdict = cancelled();
    return true;
  }
  if (paused) return false;
  verdict = {};
  return true;
}

}  // namespace

Status wait_download_gate(const RunControl& control) {
  Status verdict;
  for (;;) {
    if (may_pass(control, verdict)) return verdict;
    // The ticket is taken before the flags are tested again, so a resume or
    // cancel that lands between the test and the wait still wakes us.
    auto ticket = control.notifier.ticket();
    if (may_pass(control, verdict)) return verdict;
    control.notifier.wait(ticket);
  }
}

}  // namespace tolm::files
