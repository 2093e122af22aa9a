#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

#include <asio/steady_timer.hpp>

namespace tolm::base {

Runtime::Runtime(std::size_t async_threads, std::size_t blocking_threads)
    : async_(async_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() {
  shutdown();
}

Runtime& Runtime::instance() {
  // Asynchronous tasks may wait for hours (a running game); many threads keep
  // such waits from starving commands and downloads.
  static Runtime runtime(64, std::max(4u, std::thread::hardware_concurrency()));
  return runtime;
}

Runtime& Runtime::given_or_instance(Runtime* runtime) {
  return runtime != nullptr ? *runtime : instance();
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(async_.get_executor(), delay);
  timer->async_wait([timer, f = std::move(f)](const std::error_code& error) {
    if (!error) f();
  });
}

void Runtime::shutdown() {
  // Pending timers are dropped; running tasks finish first.
  async_.stop();
  blocking_.stop();
  async_.join();
  blocking_.join();
}

}  // namespace tolm::base
