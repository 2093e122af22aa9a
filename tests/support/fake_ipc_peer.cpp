/*
 * Runs a local socket server on one background thread. It accepts one connection at a time and
 * reads frames made of a four-byte little-endian opcode, a four-byte little-endian length and JSON
 * text. Each frame is stored under the mutex with its connection number, and the condition
 * variable is signalled so tests on other threads can wait for it. The reply is chosen from the
 * reject, silent and ping settings, copied under the same lock. stop raises the stopping flag,
 * which the 50 ms polls in serve and read_exact notice; it then joins the thread and removes the
 * socket file.
 */
#include "support/fake_ipc_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tolm::test {

namespace {

// Appends the value least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

bool send_frame(int fd, std::uint32_t op, const base::Json& body) {
  const std::string json = body.dump();
  std::string frame;
  put_u32(frame, op);
  put_u32(frame, static_cast<std::uint32_t>(json.size()));
  frame += json;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial send counts as failure, and
  // the callers ignore the result.
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// Reads exactly `size` bytes, looking at `stopping` between short waits.
bool read_exact(int fd, char* out, std::size_t size, const std::atomic<bool>& stopping) {
  while (size > 0) {
    pollfd entry{fd, POLLIN, 0};
    // Waits 50 ms at most, so the stopping flag is checked at least that often even while the
    // client sends nothing.
    const int ready = ::poll(&entry, 1, 50);
    if (stopping) return false;
    if (ready <= 0) continue;
    const ssize_t got = ::recv(fd, out, size, 0);
    // Zero means the client closed the connection and a negative value means an error; either one
    // ends the read with nothing usable.
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

FakeIpcPeer::FakeIpcPeer(std::filesystem::path folder, int n)
    : path_(folder / ("discord-ipc-" + std::to_string(n))) {
  std::filesystem::create_directories(folder);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 4);
  thread_ = std::thread([this] { serve(); });
}

FakeIpcPeer::~FakeIpcPeer() {
  stop();
}

void FakeIpcPeer::reject_activities(std::string message) {
  std::lock_guard lock(mutex_);
  reject_ = std::move(message);
}

void FakeIpcPeer::accept_activities() {
  std::lock_guard lock(mutex_);
  reject_.clear();
}

void FakeIpcPeer::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void FakeIpcPeer::set_ping_first(bool ping) {
  std::lock_guard lock(mutex_);
  ping_first_ = ping;
}

void FakeIpcPeer::stop() {
  // exchange makes any later call, such as the destructor's after an explicit stop, return at
  // once.
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::vector<IpcFrame> FakeIpcPeer::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<base::Json> FakeIpcPeer::activities() const {
  std::vector<base::Json> out;
  for (const auto& frame : frames()) {
    // Only frames with opcode 1 whose cmd is SET_ACTIVITY count; the handshake and other commands
    // are left out.
    if (frame.op == 1 && frame.body.value("cmd", "") == "SET_ACTIVITY") out.push_back(frame.body);
  }
  return out;
}

int FakeIpcPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeIpcPeer::wait_until(const std::function<bool(const std::vector<IpcFrame>&)>& ready,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock before waiting, so frames that arrived before the call
  // satisfy it without a wake-up.
  return changed_.wait_for(lock, timeout, [&] { return ready(frames_); });
}

void FakeIpcPeer::serve() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int connection;
    {
      std::lock_guard lock(mutex_);
      connection = ++connections_;
    }
    changed_.notify_all();
    // The connection is served on this same thread, so a second client waits in the listen backlog
    // until the first connection ends.
    serve_connection(fd, connection);
    ::close(fd);
  }
}

void FakeIpcPeer::serve_connection(int fd, int connection) {
  while (!stopping_) {
    unsigned char header[8];
    if (!read_exact(fd, reinterpret_cast<char*>(header), 8, stopping_)) return;
    const std::uint32_t op = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
    const std::uint32_t length = header[4] | header[5] << 8 | header[6] << 16 | header[7] << 24;
    std::string text(length, '\0');
    if (!read_exact(fd, text.data(), length, stopping_)) return;
    IpcFrame frame{op, base::Json::parse(text, nullptr, false), connection};
    std::string reject;
    bool silent, ping_first;
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      reject = reject_;
      silent = silent_;
      ping_first = ping_first_;
    }
    changed_.notify_all();
    if (op == 2) return;  // the client said goodbye
    if (silent || op == 4) continue;
    if (ping_first) send_frame(fd, 3, {{"ping", connection}});
    if (op == 0) {
      send_frame(fd, 1,
                 {{"cmd", "DISPATCH"},
                  {"data", {{"v", 1}, {"user", {{"id", "1"}, {"username", "tester"}}}}},
                  {"evt", "READY"},
                  {"nonce", nullptr}});
    } else if (op == 1) {
      const base::Json nonce = frame.body.value("nonce", base::Json());
      if (!reject.empty()) {
        send_frame(fd, 1,
                   {{"cmd", "SET_ACTIVITY"},
                    {"data", {{"code", 4000}, {"message", reject}}},
                    {"evt", "ERROR"},
                    {"nonce", nonce}});
      } else {
        send_frame(fd, 1,
                   {{"cmd", "SET_ACTIVITY"},
                    {"data", frame.body["args"].value("activity", base::Json())},
                    {"evt", nullptr},
                    {"nonce", nonce}});
      }
    }
  }
}

}  // namespace tolm::test
