#pragma once
// One client's pause and cancel block and the gate that long work passes
// between its steps and between downloaded chunks.
#include <atomic>

#include "base/notifier.hpp"
#include "base/result.hpp"

namespace tolm::files {

// Shared (std::shared_ptr) by the client's record and every operation of one
// run. Cancelled wins over paused and is never cleared; a cancelled client gets
// a fresh block for its next run.
struct RunControl {
  base::Notifier notifier;
  std::atomic<bool> paused{false};
  std::atomic<bool> cancelled{false};

  // Sets `paused`; no broadcast, the next gate holds.
  void pause();
  // Clears `paused`, then wakes every waiter so each tests the flags again.
  void resume();
  // Sets `cancelled` before clearing `paused`, so a gate testing between the
  // two stores still sees the cancel first; then wakes every waiter.
  void cancel();
};

// Succeeds when the run may go on, fails with a cancel when it is cancelled,
// and waits while it is paused. Takes no lock when neither flag is set.
Status wait_download_gate(const RunControl& control);

}  // namespace tolm::files
