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
// lets the jobs behind it run in their order.
gboolean GtkMainQueue::drain(gpointer data) {
  auto* self = static_cast<GtkMainQueue*>(data);
  for (;;) {
    Job job;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        self->drain_scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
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
