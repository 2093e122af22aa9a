// The HTTP client's header reader, over a real loopback connection: a server
// of the harness answers "HTTP/1.1 200 OK" followed by the input as the header
// block. When the client takes the answer, its headers are exactly the field
// lines of the block in order (name and value without surrounding blanks, a
// line beginning with a blank continuing the one before, a line without ':'
// passed over), whatever comes after the block, and the announced length is
// the first Content-Length when that is a plain decimal number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/http_client.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

namespace {

// Answers every request with the current answer, then closes the connection.
class RawServer {
 public:
  RawServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzz::require(listener_ >= 0, "harness: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fuzz::require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(listener_, 16) == 0,
                  "harness: listening on loopback");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  int port() const { return port_; }

  void set_answer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // The whole request first, so that closing never resets the connection.
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t put =
            ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

bool blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The field lines of a header block (RFC 9112, section 5), as the reader is
// documented to take them. The block ends at the first line that begins with
// CR or LF, where the library ends it too; a line that begins with a blank
// continues the field before it (adding nothing when it is blank throughout).
files::HttpHeaderList reference_headers(std::string_view block) {
  files::HttpHeaderList headers;
  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    if (line.empty() || line.front() == '\r') break;
    if (blank(line.front()) && !headers.empty()) {
      const std::string_view part = trimmed(line);
      if (!part.empty()) {
        if (!headers.back().second.empty()) headers.back().second += ' ';
        headers.back().second += part;
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                         std::string(trimmed(line.substr(colon + 1))));
  }
  return headers;
}

std::optional<std::uint64_t> reference_length(const files::HttpHeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!same_ignoring_case(name, "content-length")) continue;
    if (value.empty()) return std::nullopt;
    std::uint64_t length = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
      length = length * 10 + digit;
    }
    return length;
  }
  return std::nullopt;
}

std::string listed(const files::HttpHeaderList& headers) {
  std::string out;
  for (const auto& [name, value] : headers)
    out += fuzz::quoted(name) + ": " + fuzz::quoted(value) + "\n";
  return out;
}

RawServer* server = nullptr;
std::shared_ptr<const files::HttpClient> client;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(proxy);
  }
  server = new RawServer();
  files::HttpClientSettings settings;
  settings.read_limit = std::chrono::milliseconds(20'000);
  auto made = files::HttpClient::create(settings);
  fuzz::require(made.has_value(), "harness: the HTTP client is made", made ? "" : made.error());
  client = *made;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block = fuzz::as_text(data, size);
  std::string answer = "HTTP/1.1 200 OK\r\n";
  answer += block;
  answer += "\r\n\r\n";
  server->set_answer(answer);

  const std::string url = fmt::format("http://127.0.0.1:{}/", server->port());
  auto response = client->get(url);
  // An answer the library refuses never reaches the reader.
  if (!response) return 0;

  fuzz::require(response->status() == 200, "the status is the answer's", fuzz::quoted(block));
  for (const auto& [name, value] : response->headers()) {
    fuzz::require(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos &&
                      trimmed(name) == name && trimmed(value) == value,
                  "a header holds no line feed and no surrounding blanks", fuzz::quoted(block));
  }
  // A NUL is no part of a field (RFC 9110, section 5.5); the library drops or
  // cuts such lines in ways of its own.
  if (block.find('\0') != std::string_view::npos) return 0;
  const auto expected = reference_headers(std::string_view(answer).substr(17));
  fuzz::require(
      response->headers() == expected, "the headers are exactly the field lines of the block",
      fuzz::quoted(block) + "\n" + listed(response->headers()) + "--\n" + listed(expected));
  for (const auto& [name, value] : response->headers()) {
    const auto first = response->header(name);
    std::optional<std::string> wanted;
    for (const auto& [other, other_value] : expected) {
      if (same_ignoring_case(other, name)) {
        wanted = other_value;
        break;
      }
    }
    fuzz::require(first == wanted, "a header is found by its name in any case", name);
  }
  fuzz::require(response->content_length() == reference_length(expected),
                "the announced length is the first Content-Length as a plain number",
                fuzz::quoted(block));
  return 0;
}
