#include "files/run_control.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolm::files {
namespace {

using namespace std::chrono_literals;

// Generous: only there so that a lost wake-up fails the test instead of
// hanging it.
constexpr auto kHangBound = 5s;

struct FlagCase {
  bool paused;
  bool cancelled;
  bool passes;
};

TEST(WaitDownloadGate, AnswersAtOnceUnlessOnlyPaused) {
  for (const auto& c :
       {FlagCase{false, false, true}, FlagCase{false, true, false}, FlagCase{true, true, false}}) {
    RunControl control;
    control.paused = c.paused;
    control.cancelled = c.cancelled;
    auto result = wait_download_gate(control);
    EXPECT_EQ(result.has_value(), c.passes) << c.paused << c.cancelled;
    if (!c.passes) {
      EXPECT_EQ(result.error(), "Операция отменена");
    }
  }
}

TEST(RunControl, CancelSetsCancelledAndClearsPaused) {
  RunControl control;
  control.pause();
  EXPECT_TRUE(control.paused);
  control.cancel();
  EXPECT_TRUE(control.cancelled);
  EXPECT_FALSE(control.paused);
  // A later resume does not undo the cancel.
  control.resume();
  EXPECT_TRUE(control.cancelled);
}

// Runs the gate on its own thread; the future answers its result.
class GateWaiter {
 public:
  explicit GateWaiter(std::shared_ptr<RunControl> control) : control_(std::move(control)) {
    auto task = std::packaged_task<Status()>([c = control_] { return wait_download_gate(*c); });
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~GateWaiter() {
    if (thread_.joinable()) {
      control_->cancel();  // never leave a thread blocked behind a failed assertion
      thread_.join();
    }
  }
  // Empty when the gate did not answer within the bound.
  std::optional<Status> finish() {
    if (result_.wait_for(kHangBound) != std::future_status::ready) return std::nullopt;
    thread_.join();
    return result_.get();
  }

 private:
  std::shared_ptr<RunControl> control_;
  std::future<Status> result_;
  std::thread thread_;
};

TEST(WaitDownloadGate, PausedWaiterPassesOnResume) {
  auto control = std::make_shared<RunControl>();
  control->pause();
  GateWaiter waiter(control);
  control->resume();
  auto result = waiter.finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST(WaitDownloadGate, CancelWakesEveryWaiterWithTheCancelText) {
  auto control = std::make_shared<RunControl>();
  control->pause();
  std::vector<std::unique_ptr<GateWaiter>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(std::make_unique<GateWaiter>(control));
  control->cancel();
  for (auto& waiter : waiters) {
    auto result = waiter->finish();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), "Операция отменена");
  }
}

TEST(WaitDownloadGate, ResumeWithNobodyWaitingLeavesNoPermit) {
  auto control = std::make_shared<RunControl>();
  control->pause();
  control->resume();
  control->pause();
  // Only a cancel follows: passing would mean an earlier broadcast was kept.
  GateWaiter waiter(control);
  control->cancel();
  auto result = waiter.finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

// Lands the resume or cancel at varying moments of the waiter's way into the
// gate, among them between its ticket and its wait.
TEST(WaitDownloadGate, StressResumeAndCancelRacingAWaitAreNeverLost) {
  constexpr int kRounds = 1000;
  auto slowest_cancel = std::chrono::steady_clock::duration::zero();
  for (int round = 0; round < kRounds; ++round) {
    auto control = std::make_shared<RunControl>();
    control->pause();
    GateWaiter waiter(control);
    for (int spin = 0; spin < round % 64; ++spin) std::this_thread::yield();
    const bool cancel = round % 2 == 1;
    auto signalled = std::chrono::steady_clock::now();
    if (cancel) {
      control->cancel();
    } else {
      control->resume();
    }
    auto result = waiter.finish();
    ASSERT_TRUE(result.has_value()) << "wake-up lost in round " << round;
    if (cancel) {
      slowest_cancel = std::max(slowest_cancel, std::chrono::steady_clock::now() - signalled);
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error(), "Операция отменена");
    } else {
      EXPECT_TRUE(result->has_value());
    }
  }
  RecordProperty(
      "slowest_cancel_us",
      std::to_string(
          std::chrono::duration_cast<std::chrono::microseconds>(slowest_cancel).count()));
}

// Many waiters of one run pass the gate over and over while the run is paused
// and resumed; the final cancel reaches every one of them.
TEST(WaitDownloadGate, StressPauseResumeThenCancelReachesAllWaiters) {
  auto control = std::make_shared<RunControl>();
  std::vector<std::future<Status>> results;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    std::packaged_task<Status()> task([control] {
      for (;;) {
        if (auto passed = wait_download_gate(*control); !passed) return passed;
        std::this_thread::yield();
      }
    });
    results.push_back(task.get_future());
    threads.emplace_back(std::move(task));
  }
  for (int i = 0; i < 2000; ++i) {
    control->pause();
    std::this_thread::yield();
    control->resume();
  }
  control->pause();
  control->cancel();
  bool all_answered = true;
  for (auto& result : results) {
    if (result.wait_for(kHangBound) != std::future_status::ready) {
      all_answered = false;
      continue;
    }
    auto status = result.get();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Операция отменена");
  }
  control->cancel();  // a second broadcast frees any waiter that missed the first
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(all_answered);
}

TEST(WaitDownloadGate, FailsWithACancel) {
  RunControl control;
  control.cancel();
  const auto result = wait_download_gate(control);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
}

}  // namespace
}  // namespace tolm::files
