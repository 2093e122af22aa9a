/*
 * Exercises Runtime's two pools, whose spawn calls return futures, its delayed after callback,
 * Notifier's ticket-then-wait handshake and the stop predicates of both clocks' sleep_for. The
 * tests check only results and wake-ups, not which thread ran a task.
 */
#include "base/runtime.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/notifier.hpp"

namespace tolm::base {
namespace {

TEST(Runtime, RunsTasksOnBothPoolsAndReturnsTheirResults) {
  Runtime runtime(4, 2);
  auto a = runtime.spawn([] { return 20; });
  auto b = runtime.spawn_blocking([] { return std::string("b"); });
  EXPECT_EQ(a.get(), 20);
  EXPECT_EQ(b.get(), "b");
  std::promise<void> fired;
  runtime.after(std::chrono::milliseconds(1), [&] { fired.set_value(); });
  fired.get_future().wait();
}

TEST(Runtime, LongWaitingTasksDoNotStarveOthers) {
  Runtime runtime(8, 1);
  Notifier release;
  auto ticket = release.ticket();
  std::vector<std::future<void>> waiting;
  // Six tasks block on the notifier; the test can only end if the seventh task still runs and
  // returns while they wait, after which notify_all releases them.
  for (int i = 0; i < 6; ++i) waiting.push_back(runtime.spawn([&] { release.wait(ticket); }));
  EXPECT_EQ(runtime.spawn([] { return 1; }).get(), 1);
  release.notify_all();
  for (auto& w : waiting) w.get();
}

TEST(Notifier, ABroadcastBetweenTicketAndWaitIsNotLost) {
  Notifier notifier;
  for (int round = 0; round < 1000; ++round) {
    // The ticket is taken before the other thread may broadcast, so a notify_all landing before
    // wait still wakes it; a thousand rounds cover both orders.
    auto ticket = notifier.ticket();
    std::thread other([&] { notifier.notify_all(); });
    notifier.wait(ticket);  // would hang if the broadcast were lost
    other.join();
  }
  auto ticket = notifier.ticket();
  // No broadcast follows this ticket, so the timed wait gives up after 1 ms and returns false.
  EXPECT_FALSE(notifier.wait(ticket, std::chrono::milliseconds(1)));
}

TEST(ManualClock, SleepsAdvanceTimeAtOnceAndStopEarly) {
  ManualClock clock;
  auto start = clock.now();
  EXPECT_TRUE(clock.sleep_for(std::chrono::seconds(60)));
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(60));
  // A predicate that is already true makes sleep_for return false without sleeping, so slept stays
  // at the earlier 60 s.
  EXPECT_FALSE(clock.sleep_for(std::chrono::seconds(5), [] { return true; }));
  EXPECT_EQ(clock.slept(), std::chrono::seconds(60));
}

TEST(RealClock, StopWakesASleepEarly) {
  std::atomic<bool> stop{false};
  std::thread stopper([&] { stop = true; });
  EXPECT_FALSE(real_clock().sleep_for(std::chrono::hours(1), [&] { return stop.load(); }));
  stopper.join();
}

}  // namespace
}  // namespace tolm::base
