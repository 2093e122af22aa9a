#pragma once
// Helpers of the download tests: reproducible file contents, the lines the log
// received, a clock that moves a second at every reading, a handler that
// serves byte ranges with a hook to bend the answer, and a line of a fixed
// rate in front of a served file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "support/loopback_server.hpp"

namespace tolm::test {

std::string random_bytes(std::size_t size, std::uint64_t seed = 1);

// The messages of the log lines at `level` ("INFO", "WARN"), in order.
std::vector<std::string> log_messages(const std::filesystem::path& log_dir, std::string_view level);

// Every reading of now() is one second after the previous one, so a download
// saves its side file at every chunk. Sleeps return at once.
class StepClock final : public base::Clock {
 public:
  steady_time now() const override;
  system_time system_now() const override;
  bool sleep_for(duration d, const std::function<bool()>& stop = {}) override;

 private:
  mutable std::mutex mutex_;
  mutable steady_time now_ = steady_time{} + std::chrono::hours(1);
};

// The answer a range-honouring server gives to `request` for `body`: 200 with
// all of it, or 206 with the one range "bytes=a-b" / "bytes=a-" asked for.
Response range_answer(const std::string& body, const Request& request);

// The first byte asked for by a request's Range header, or -1 without one.
std::int64_t range_start(const Request& request);

// The file's bytes, or "" when it cannot be read.
std::string file_bytes(const std::filesystem::path& path);

// A player's line in front of `body`, served with byte ranges by the handler
// (for LoopbackServer::on_get): every answer shares `bytes_per_second`, and
// the line knows how many answers it is still sending. An answer ends when
// it is sent whole or when its connection is gone.
class ThrottledLine {
 public:
  ThrottledLine(std::string body, std::uint64_t bytes_per_second);
  Handler handler() const;
  std::size_t open() const;
  // Until no answer is open, calling `meanwhile` every few milliseconds;
  // false when `limit` passed first.
  bool wait_until_idle(std::chrono::milliseconds limit, const std::function<void()>& meanwhile);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolm::test
