#include "forward_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace tolm::test {

namespace {

// send may take only part of the data, so this loops. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Returns a connected descriptor, or -1 with any socket it opened already closed.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies what `from` sends to `to` until `from` closes.
void pipe_until_closed(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    if (got <= 0 || !send_all(to, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
  }
}

}  // namespace

// sin_port is left at zero, so bind picks a free port and getsockname reads it back. If any step
// fails, port_ stays 0 and no thread starts.
ForwardProxy::ForwardProxy(std::map<std::string, int> hosts) : hosts_(std::move(hosts)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ForwardProxy::~ForwardProxy() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& connection : connections_) connection.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string ForwardProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ForwardProxy::serve() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    // The 100 ms timeout lets the loop see stopping_ even when no client comes.
    if (::poll(&ready, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    connections_.emplace_back([this, client] {
      forward(client);
      ::close(client);
    });
  }
}

// "GET http://host[:port]/path HTTP/1.1" goes to the host's server as
// "GET /path HTTP/1.1", with the rest of the request as it came and the
// connection closed after the answer.
void ForwardProxy::forward(int client) const {
  std::string head;
  char c = 0;
  // The head is read one byte at a time so nothing past the blank line is taken from the client;
  // any body stays in the socket for the pipes below.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    if (::recv(client, &c, 1, 0) != 1) return;
    head += c;
  }
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const std::size_t target = line.find(' ');
  const std::size_t version = line.rfind(' ');
  constexpr std::string_view kScheme = "http://";
  const std::string absolute = line.substr(target + 1, version - target - 1);
  int port = -1;
  std::string path = "/";
  if (absolute.starts_with(kScheme)) {
    const std::size_t slash = absolute.find('/', kScheme.size());
    std::string host = absolute.substr(kScheme.size(), slash - kScheme.size());
    // The port in the URL is dropped; only the host name selects the server.
    host = host.substr(0, host.find(':'));
    if (slash != std::string::npos) path = absolute.substr(slash);
    if (const auto it = hosts_.find(host); it != hosts_.end()) port = it->second;
  }
  const int server = port > 0 ? connect_loopback(port) : -1;
  if (server < 0) {
    (void)send_all(client,
                   "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string rest = head.substr(line_end + 2);
  // One request a connection: the server closes after its answer.
  rest.insert(0, "Connection: close\r\n");
  const std::string request =
      line.substr(0, target) + " " + path + line.substr(version) + "\r\n" + rest;
  if (send_all(server, request)) {
    // This thread carries any request body and then half-closes the server's write side. The main
    // thread carries the answer; shutting the client afterwards ends this thread's recv.
    std::thread body([client, server] {
      pipe_until_closed(client, server);
      ::shutdown(server, SHUT_WR);
    });
    pipe_until_closed(server, client);
    ::shutdown(client, SHUT_RDWR);
    // Joined before the server socket is closed, so the body thread never writes to a closed
    // descriptor.
    body.join();
  }
  ::close(server);
}

}  // namespace tolm::test
