// The header block as a server writes it byte for byte, which the test server
// of the other tests cannot: lines of blanks, lines beginning with CR, fields
// named like a status line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files/http_client.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

// Answers the requests of one test in order with the given bytes, each on a
// connection of its own that it closes after the answer.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    for (const std::string& answer : answers_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      // The whole request first, so that closing never resets the connection.
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    }
  }

  std::vector<std::string> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct BlockCase {
  const char* name;
  std::vector<std::string> answers;
  int status;
  HttpHeaderList headers;
  std::string body;
};

// The block ends where the library ends it, at a line that begins with CR or
// LF; a line of blanks continues the field before it and adds nothing; only
// the first line of an answer is its status line.
TEST(HttpHeaderBlock, TheBlockIsReadAsTheLibraryReadsIt) {
  const std::vector<BlockCase> cases = {
      {"fields after a line of blanks",
       {"HTTP/1.1 200 OK\r\nX-A: a\r\n \r\nContent-Length: 3\r\n\r\nabc"},
       200,
       {{"X-A", "a"}, {"Content-Length", "3"}},
       "abc"},
      {"a redirect's location after a line of blanks",
       {"HTTP/1.1 302 Found\r\nX-A: a\r\n\t\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       200,
       {{"Content-Length", "2"}},
       "ok"},
      {"an empty field continued",
       {"HTTP/1.1 200 OK\r\nX-E:\r\n more\r\nContent-Length: 2\r\n\r\nok"},
       200,
       {{"X-E", "more"}, {"Content-Length", "2"}},
       "ok"},
      {"a field named like a status line",
       {"HTTP/1.1 200 OK\r\nA: 1\r\nHTTP/x: y\r\nContent-Length: 2\r\n\r\nok"},
       200,
       {{"A", "1"}, {"HTTP/x", "y"}, {"Content-Length", "2"}},
       "ok"},
      {"a line beginning with CR",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\rX: 1\r\nok"},
       200,
       {{"Content-Length", "2"}},
       "ok"},
  };
  test::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  auto client = HttpClient::create({});
  ASSERT_TRUE(client.has_value()) << client.error();
  for (const BlockCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ScriptedServer server(test_case.answers);
    auto response = (*client)->get(server.url("/first"));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status(), test_case.status);
    EXPECT_EQ(response->headers(), test_case.headers);
    EXPECT_EQ(response->content_length(), test_case.body.size());
    auto body = response->read_all();
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, test_case.body);
  }
}

}  // namespace
}  // namespace tolm::files
