#pragma once
// The work other threads hand to the GLib main loop of the default context:
// jobs run on the loop in the order they were queued, and once the queue is
// stopped a job is abandoned instead of run.
#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace tolm::platform {

class GtkMainQueue {
 public:
  GtkMainQueue() = default;
  GtkMainQueue(const GtkMainQueue&) = delete;
  GtkMainQueue& operator=(const GtkMainQueue&) = delete;

  // Queues `run` for the loop; `abandon` (if any) runs instead, on the
  // caller's thread or the stopping one, when the queue is stopped.
  void enqueue(std::function<void()> run, std::function<void()> abandon);
  // Runs `f` on the loop and waits for it; false, without running it, when
  // the queue stops first. Never from the loop's own thread.
  bool run_and_wait(std::function<void()> f);
  // Abandons what is queued and every job queued from now on.
  void stop();

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> abandon;
  };

  static gboolean drain(gpointer data);

  std::mutex mutex_;
  std::deque<Job> queue_;            // guarded by mutex_
  bool drain_scheduled_ = false;     // guarded by mutex_
  GSource* drain_source_ = nullptr;  // guarded by mutex_
  bool stopped_ = false;             // guarded by mutex_
};

}  // namespace tolm::platform
