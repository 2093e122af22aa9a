#pragma once
// The task runtime: an asynchronous pool for commands, downloads and watchers,
// and a blocking pool for file verification and crypto work. Tasks are plain
// functions; a task that waits long (a running game, a paused download) holds
// one of many asynchronous threads, so it never starves the others.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace tolm::base {

class Runtime {
 public:
  Runtime(std::size_t async_threads, std::size_t blocking_threads);
  ~Runtime();  // waits for running tasks
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use.
  static Runtime& instance();
  // The runtime an option gives, or the process-wide one where it gives none.
  static Runtime& given_or_instance(Runtime* runtime);

  template <class F>
  auto spawn(F&& f) {
    return submit(async_, std::forward<F>(f));
  }
  template <class F>
  auto spawn_blocking(F&& f) {
    return submit(blocking_, std::forward<F>(f));
  }

  // Runs `f` on the asynchronous pool after `delay` (real time).
  void after(std::chrono::milliseconds delay, std::function<void()> f);

  // Drops queued work and timers, waits for running tasks.
  void shutdown();

 private:
  template <class F>
  static auto submit(asio::thread_pool& pool, F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    asio::post(pool, [task] { (*task)(); });
    return future;
  }

  asio::thread_pool async_;
  asio::thread_pool blocking_;
};

// Starts `f` on a thread of its own, added to `threads`; false, and no
// thread, where the system makes no more (a thread limit): the caller goes on
// with the threads it has.
template <class F>
bool start_thread(std::vector<std::thread>& threads, F&& f) {
  try {
    threads.emplace_back(std::forward<F>(f));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tolm::base
