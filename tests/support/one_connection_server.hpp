#pragma once
// A loopback server below HTTP for the failures LoopbackServer cannot make:
// it takes one connection and reads the request, then ends the connection
// without a word, closed (an empty reply) or dropped with a reset (a
// connection reset), at once or when the test says.
#include <future>
#include <string>
#include <thread>

namespace tolm::test {

class OneConnectionServer {
 public:
  enum class End { close, reset };
  enum class When { at_once, when_told };

  OneConnectionServer(End end, When when);
  ~OneConnectionServer();  // ends a connection still held
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  // "http://127.0.0.1:PORT/x".
  std::string url() const;
  // True once the request has been read (within two minutes).
  bool wait_asked();
  // Ends the connection held for it.
  void end();

 private:
  int listener_ = -1;
  int port_ = 0;
  std::promise<void> asked_;
  std::shared_future<void> asked_future_ = asked_.get_future().share();
  std::promise<void> told_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tolm::test
