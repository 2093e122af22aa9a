#pragma once
// A web proxy on 127.0.0.1 for host names that resolve nowhere: the
// launcher, given it as its http_proxy, reaches "http://www.tolm.example/"
// and its neighbours as they would be on the network, each served by a
// loopback server of the test. One request a connection; a host it does not
// know is answered 502.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tolm::test {

class ForwardProxy {
 public:
  // Host name (without port) to the loopback port that serves it.
  explicit ForwardProxy(std::map<std::string, int> hosts);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;

 private:
  void serve();
  void forward(int client) const;

  std::map<std::string, int> hosts_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace tolm::test
