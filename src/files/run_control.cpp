#include "files/run_control.hpp"

#include <optional>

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

constexpr const char* kPauseReleaseText = "Пауза: соединение закрыто";

// Waits while the run is paused; with a clock, until the pause has lasted
// `hold` of it. A resume or a cancel wakes the wait at once; the slices of a
// wait with a clock only let it read the clock again.
Status pass_gate(const RunControl& control, const base::Clock* clock, base::Clock::duration hold) {
  constexpr std::chrono::milliseconds kSlice{100};
  Status verdict;
  std::optional<base::Clock::steady_time> since;
  for (;;) {
    if (may_pass(control, verdict)) return verdict;
    // The ticket is taken before the flags are tested again, so a resume or
    // cancel that lands between the test and the wait still wakes us.
    auto ticket = control.notifier.ticket();
    if (may_pass(control, verdict)) return verdict;
    if (clock == nullptr) {
      control.notifier.wait(ticket);
      continue;
    }
    const auto now = clock->now();
    if (!since) since = now;
    if (now - *since >= hold) return std::unexpected(pause_release());
    control.notifier.wait(ticket, kSlice);
  }
}

}  // namespace

Status wait_download_gate(const RunControl& control) {
  return pass_gate(control, nullptr, {});
}

Status wait_download_gate_holding(const RunControl& control, const base::Clock& clock,
                                  base::Clock::duration hold) {
  return pass_gate(control, &clock, hold);
}

Error pause_release() {
  return Error(kPauseReleaseText);
}

bool is_pause_release(const Error& error) {
  return !error.is_cancelled() && error == kPauseReleaseText;
}

}  // namespace tolm::files
