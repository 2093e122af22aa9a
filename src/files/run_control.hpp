#pragma once
// One client's pause and cancel block and the gate that long work passes
// between its steps and between downloaded chunks.
#include <atomic>
#include <chrono>

#include "base/clock.hpp"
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

// How long a pause may keep a transfer's connection open. A brief pause keeps
// it: a new connection costs a probe and a request per segment, and the bytes
// the server sends meanwhile (a couple of seconds of the line) wait in the
// buffers. A longer one lets it go, so that the server stops sending and the
// line is free; the download goes on from what is on disk.
inline constexpr std::chrono::seconds kPauseHoldLimit{2};

// The gate of a transfer that holds a connection: as wait_download_gate, but
// a pause that has lasted `hold` (on `clock`) fails with the pause release.
Status wait_download_gate_holding(const RunControl& control, const base::Clock& clock,
                                  base::Clock::duration hold = kPauseHoldLimit);

// The failure of a transfer that let its connection go for a pause that
// lasted: nothing went wrong, its bytes are on disk and recorded, and the
// download resumes from them once the run goes on.
Error pause_release();
bool is_pause_release(const Error& error);

}  // namespace tolm::files
