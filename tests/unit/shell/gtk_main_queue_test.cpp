// The loop's job queue on the default GLib context, without a display: jobs
// reach the loop while a modal dialog's nested loop runs and while redraws
// keep the loop busy.
#include "shell/gtk/gtk_main_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tolm::platform {
namespace {

// A limit for what should happen at once, generous for a loaded machine.
constexpr auto kPatience = std::chrono::seconds(30);

// Iterates the default context until `done` or the limit; true when done.
template <typename Done>
bool iterate_until(Done done) {
  const auto limit = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// A dialog's nested loop: the jobs queued while it runs are run inside it,
// so an open dialog never holds up the answers to any window.
TEST(GtkMainQueue, JobsQueuedWhileAJobHoldsANestedLoopRunInsideIt) {
  GtkMainQueue queue;
  bool outer_done = false;
  bool nested_running = false;
  bool ran_inside = false;
  bool guard_fired = false;
  queue.enqueue(
      [&] {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        // Only a limit: the job below quits the loop long before it.
        GSource* guard = g_timeout_source_new_seconds(30);
        g_source_set_callback(
            guard,
            [](gpointer data) -> gboolean {
              auto* fired = static_cast<std::pair<GMainLoop*, bool*>*>(data);
              *fired->second = true;
              return quit_loop(fired->first);
            },
            new std::pair<GMainLoop*, bool*>(loop, &guard_fired),
            [](gpointer data) { delete static_cast<std::pair<GMainLoop*, bool*>*>(data); });
        g_source_attach(guard, nullptr);
        nested_running = true;
        std::thread other([&] {
          queue.enqueue(
              [&] {
                ran_inside = nested_running;
                g_main_loop_quit(loop);
              },
              {});
        });
        g_main_loop_run(loop);
        nested_running = false;
        other.join();
        g_source_destroy(guard);
        g_source_unref(guard);
        g_main_loop_unref(loop);
        outer_done = true;
      },
      {});
  ASSERT_TRUE(iterate_until([&] { return outer_done; }));
  EXPECT_FALSE(guard_fired);
  EXPECT_TRUE(ran_inside);
  queue.stop();
}

// Jobs run in the order they were queued, nested loop or not: those queued
// before the nested loop began and those queued inside it.
TEST(GtkMainQueue, NestedDrainKeepsTheOrder) {
  GtkMainQueue queue;
  std::vector<int> queued;
  std::vector<int> ran;
  bool done = false;
  const auto add = [&](int id) {
    queued.push_back(id);
    queue.enqueue([&ran, id] { ran.push_back(id); }, {});
  };
  queued.push_back(0);
  queue.enqueue(
      [&] {
        ran.push_back(0);
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        for (int i = 1; i <= 100; ++i) add(i);
        queue.enqueue([loop] { g_main_loop_quit(loop); }, {});
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
      },
      {});
  for (int i = 101; i <= 200; ++i) add(i);
  ASSERT_TRUE(iterate_until([&] { return ran.size() == 201; }));
  for (int i = 201; i <= 300; ++i) add(i);
  queue.enqueue([&] { done = true; }, {});
  ASSERT_TRUE(iterate_until([&] { return done; }));
  EXPECT_EQ(ran, queued);
  queue.stop();
}

// A loop kept busy by redraws (an animated page on a loaded machine) still
// runs the queued answers.
TEST(GtkMainQueue, JobsRunWhileRedrawsKeepTheLoopBusy) {
  GtkMainQueue queue;
  GSource* redraws = g_idle_source_new();
  g_source_set_priority(redraws, G_PRIORITY_HIGH_IDLE + 20);
  g_source_set_callback(
      redraws, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(redraws, nullptr);
  bool ran = false;
  std::thread other([&] { queue.enqueue([&] { ran = true; }, {}); });
  other.join();
  const bool answered = iterate_until([&] { return ran; });
  g_source_destroy(redraws);
  g_source_unref(redraws);
  queue.stop();
  EXPECT_TRUE(answered);
}

TEST(GtkMainQueue, StoppedQueueAbandonsWhatWaits) {
  GtkMainQueue queue;
  bool ran = false;
  bool abandoned = false;
  queue.enqueue([&] { ran = true; }, [&] { abandoned = true; });
  queue.stop();
  bool late_abandoned = false;
  queue.enqueue([&] { ran = true; }, [&] { late_abandoned = true; });
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(late_abandoned);
}

}  // namespace
}  // namespace tolm::platform
