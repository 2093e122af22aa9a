#pragma once
// A stand-in for the chat client's local connection: a Unix socket
// "discord-ipc-N" in a folder, speaking the little-endian opcode, length and
// JSON frames. It answers the handshake with READY and each SET_ACTIVITY with
// its nonce, records every frame it receives, and can refuse, stay silent or
// go away.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace tolm::test {

struct IpcFrame {
  std::uint32_t op = 0;
  base::Json body;
  int connection = 0;  // 1 for the first accepted connection, and so on
};

class FakeIpcPeer {
 public:
  FakeIpcPeer(std::filesystem::path folder, int n = 0);
  ~FakeIpcPeer();
  FakeIpcPeer(const FakeIpcPeer&) = delete;
  FakeIpcPeer& operator=(const FakeIpcPeer&) = delete;

  // Answer SET_ACTIVITY with an ERROR event carrying this message.
  void reject_activities(std::string message);
  void accept_activities();
  // Read frames but answer none.
  void set_silent(bool silent);
  // Send a ping before each answer.
  void set_ping_first(bool ping);

  // Closes the socket file and every connection: the chat client is gone.
  void stop();

  std::vector<IpcFrame> frames() const;
  // The SET_ACTIVITY commands received so far.
  std::vector<base::Json> activities() const;
  int connections() const;
  // Waits (real time) until `ready` holds for the frames received.
  bool wait_until(const std::function<bool(const std::vector<IpcFrame>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  void serve();
  void serve_connection(int fd, int connection);

  std::filesystem::path path_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<IpcFrame> frames_;
  int connections_ = 0;
  std::string reject_;
  bool silent_ = false;
  bool ping_first_ = false;
  std::vector<int> open_;
};

}  // namespace tolm::test
