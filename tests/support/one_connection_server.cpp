/*
 * Listens on a free loopback port, and one thread accepts a single connection, reads the request,
 * signals `asked_`, then waits on the `told_` future before closing the socket, with a reset when
 * asked. `end()` fulfils `told_` at most once, either at construction for `When::at_once` or later
 * from the test. The destructor ends the connection, shuts the listener so a pending `accept`
 * returns, and then joins the thread.
 */
#include "support/one_connection_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace tolm::test {

OneConnectionServer::OneConnectionServer(End ending, When when) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(listener_, 1), 0);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  // For `at_once` the promise is set before the thread starts, so the thread's `told.wait()`
  // returns as soon as the request is read.
  if (when == When::at_once) end();
  thread_ = std::thread([this, ending, told = told_.get_future()] {
    const int connection = ::accept(listener_, nullptr, nullptr);
    // `accept` fails here when the destructor shut the listener down before any client came, so
    // the thread leaves without setting `asked_`.
    if (connection < 0) return;
    char request[4096];
    (void)::recv(connection, request, sizeof request, 0);
    asked_.set_value();
    told.wait();
    if (ending == End::reset) {
      // Linger on with a zero timeout makes `close` send a TCP reset instead of an orderly FIN.
      const linger reset{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(connection);
  });
}

OneConnectionServer::~OneConnectionServer() {
  // This must come before `join`, or a thread that is holding a connection would wait on `told`
  // forever.
  end();
  // A server never called stops waiting for its connection.
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string OneConnectionServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/x";
}

bool OneConnectionServer::wait_asked() {
  return asked_future_.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
}

void OneConnectionServer::end() {
  // The guard is needed because a second `set_value` on the same promise throws
  // `std::future_error`.
  if (ended_) return;
  ended_ = true;
  told_.set_value();
}

}  // namespace tolm::test
