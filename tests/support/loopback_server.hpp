#pragma once
// An HTTP server on 127.0.0.1 for tests: serves files with byte ranges, runs custom
// handlers, records every request and plays scripted faults (delays, resets, wrong
// status, short bodies, ignored ranges, stalls). Runs on its own threads; the
// destructor wakes every pending delay or stall and joins them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::test {

// Header names compare without regard to case.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using HttpHeaders = std::map<std::string, std::string, HeaderNameLess>;

struct Request {
  std::string method;
  std::string path;                          // decoded, without the query
  std::string target;                        // as sent: path and query, still escaped
  std::map<std::string, std::string> query;  // decoded; the first value of a repeated name
  // As sent by the client; handlers do not see Accept-Encoding, since no answer is
  // compressed.
  HttpHeaders headers;

  // The header's value, or "" when absent.
  std::string header(std::string_view name) const;
};
using RecordedRequest = Request;

struct Response {
  int status = 200;
  std::string body;
  HttpHeaders headers;
  // When set, the body is made while it is sent (for one no string could hold,
  // or one without end): called with the offset of the next piece, it returns
  // that piece, and an empty one ends the body. Sent chunked, `body` unused.
  std::function<std::string(std::uint64_t offset)> stream;
};

using Handler = std::function<Response(const Request&)>;

// One scripted misbehaviour, used up by the next request to its path (any method).
struct Fault {
  enum class Kind { delay, reset, status, short_body, ignore_range, stall, drip };
  Kind kind = Kind::delay;
  std::chrono::milliseconds duration{0};  // delay, stall
  int code = 0;                           // status
  std::string body;                       // status
  std::size_t sent = 0;                   // short_body, stall: body bytes sent first; drip: piece
  // When set, only a request whose Range header is exactly this ("" for a request
  // without one) uses the fault; other requests pass it by.
  std::optional<std::string> range;

  Fault only_for_range(std::string value) const {
    Fault copy = *this;
    copy.range = std::move(value);
    return copy;
  }

  // Waits, then answers as usual.
  static Fault delay(std::chrono::milliseconds duration);
  // Drops the connection with a TCP reset, answering nothing.
  static Fault reset();
  // Answers this status and body instead.
  static Fault status(int code, std::string body = {});
  // Announces the usual Content-Length but sends only `sent` bytes of the body (at most
  // all but one), then closes.
  static Fault short_body(std::size_t sent);
  // A served file answers 200 with the whole body whatever range was asked.
  static Fault ignore_range();
  // Sends `sent` bytes of the body, hangs for `duration` (or until the server stops),
  // then closes.
  static Fault stall(std::size_t sent, std::chrono::milliseconds duration);
  // Sends the whole body in pieces of `piece` bytes with `interval` between them.
  static Fault drip(std::size_t piece, std::chrono::milliseconds interval);
};

class LoopbackServer {
 public:
  // On a free port, or on `port` when one is given (a test that plays a
  // server coming up later).
  explicit LoopbackServer(int port = 0);
  // On another loopback address (127.0.0.2, say): another site for pages.
  explicit LoopbackServer(std::string host, int port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT" followed by path.
  std::string url(std::string_view path = "") const;

  // GET and HEAD of path answer body: 200, or 206 for one satisfiable range
  // "bytes=a-b" / "bytes=a-", 416 for an unsatisfiable one; always Accept-Ranges.
  // Calling it again replaces the content, also while requests are running.
  void serve(std::string path, std::string body,
             std::string content_type = "application/octet-stream", HttpHeaders headers = {});
  // GET and HEAD of path are answered by handler, on a server thread; a response
  // without Content-Type is sent as text/plain.
  void on_get(std::string path, Handler handler);

  // Queues a fault for path; faults of one path are used in the order added.
  void add_fault(std::string path, Fault fault);
  // Drops the faults not yet used.
  void clear_faults();

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view path) const;
  // Body bytes of the answers to path handed to their connections, all requests
  // together; cleared with the request log.
  std::uint64_t body_bytes(std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string host_;
};

// A loopback port nothing listens on (bound once, then let go): a server out
// of reach.
int closed_port();

}  // namespace tolm::test
