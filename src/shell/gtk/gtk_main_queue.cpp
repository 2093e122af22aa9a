#include "shell/gtk/gtk_main_queue.hpp"

#include <future>
#include <memory>

namespace tolm::platform {

void GtkMainQueue::enqueue(std::function<void()> run, std::function<void()> abandon) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      queue_.push_back({std::move(run), std::move(abandon)});
      if (!drain_scheduled_) {
        drain_scheduled_ = true;
        if (drain_source_ != nullptr) g_source_unref(drain_source_);
        drain_source_ = g_idle_source_new();
        // Answers to pages are the program's main road: they go at the
        // priority of input and of the web views' own messages, not after
        // every redraw. A job that runs a nested loop (a modal dialog) must
        // not hold up the jobs behind it, so the drain may run inside it.
        g_source_set_priority(drain_source_, G_PRIORITY_DEFAULT);
        g_source_set_can_recurse(drain_source_, TRUE);
        g_source_set_callback(drain_source_, &GtkMainQueue::drain, this, nullptr);
        g_source_attach(drain_source_, nullptr);
      }
      return;
    }
  }
  if (abandon) abandon();
}

bool GtkMainQueue::run_and_wait(std::function<void()> f) {
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  enqueue(
      [f = std::move(f), done] {
        f();
        done->set_value(true);
      },
      [done] { done->set_value(false); });
  return future.get();
}

// One job at a time, so that a job that runs a nested loop (a modal dialog)
// lets the jobs behind it run in their order, from the nested loop's own
// dispatch of this source. A long queue yields to the other sources of the
// same priority now and then.
gboolean GtkMainQueue::drain(gpointer data) {
  constexpr int kJobsPerDispatch = 64;
  auto* self = static_cast<GtkMainQueue*>(data);
  for (int ran = 0;; ++ran) {
    Job job;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        // An outer dispatch of an older source, left by a nested loop that
        // drained the queue, says nothing about the source scheduled now.
        if (g_main_current_source() == self->drain_source_) self->drain_scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      if (ran == kJobsPerDispatch) return G_SOURCE_CONTINUE;
      job = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    job.run();
  }
}

void GtkMainQueue::stop() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    left.swap(queue_);
    // A drain still queued must not run into a queue that is gone.
    if (drain_source_ != nullptr) {
      g_source_destroy(drain_source_);
      g_source_unref(drain_source_);
      drain_source_ = nullptr;
    }
    drain_scheduled_ = false;
  }
  for (auto& job : left) {
    if (job.abandon) job.abandon();
  }
}

}  // namespace tolm::platform
