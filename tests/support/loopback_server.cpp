/*
 * Runs an httplib server on a loopback port for tests, with a pool of 32 threads and its own
 * stream for each connection. Every GET is logged. It is then answered from a fixed route, where a
 * single byte range is applied here, from a handler route, or with 404. Faults are queued per path
 * and may be tied to one Range value; each request takes at most one, which can delay, reset,
 * replace the status, cut the body short, stall, drip or ignore the range. Bytes written are
 * summed per path, and a stopping flag ends every wait within one short poll slice.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

namespace tolm::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest wait for a socket to become readable or writable while a request is being read or
// answered.
constexpr milliseconds kIoTimeout{30'000};
// The longest wait between requests on a keep-alive connection before that connection is closed.
constexpr milliseconds kIdleTimeout{5'000};
// Every socket wait is cut into slices this long so that a stopping server is noticed.
constexpr int kPollSliceMs = 20;
// Stalled answers hold a thread each; segmented downloads open several at once.
constexpr std::size_t kThreads = 32;

// One accepted connection, read and written by httplib's request processing. Our own
// stream (instead of httplib's) lets a fault drop the connection before a byte of the
// answer leaves, and lets the server stop without waiting out idle keep-alive clients.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  bool wait(short events, milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    // Polls in short slices instead of one long poll, so a stop or a drop ends the wait within
    // about 20 ms.
    while (!stopping_ && !dropped_) {
      pollfd entry{fd_, events, 0};
      const int ready = ::poll(&entry, 1, kPollSliceMs);
      if (ready > 0) return true;
      // EINTR only starts the next slice; any other poll error gives up at once.
      if (ready < 0 && errno != EINTR) return false;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  }

  bool is_readable() const override { return wait(POLLIN, kIoTimeout); }
  bool is_writable() const override { return wait(POLLOUT, kIoTimeout); }
  ssize_t read(char* data, size_t size) override {
    // Returns -1 without reading when no data came in time, or when the server is stopping or the
    // connection was dropped.
    return is_readable() ? ::recv(fd_, data, size, 0) : -1;
  }
  ssize_t write(const char* data, size_t size) override {
    return is_writable() ? ::send(fd_, data, size, MSG_NOSIGNAL) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    describe(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    describe(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Nothing more is sent; the socket is closed with a reset.
  void drop() { dropped_ = true; }
  bool dropped() const { return dropped_; }

 private:
  template <class Query>
  void describe(Query query, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // If the query fails, ip and port keep whatever the caller passed in.
    if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(address.sin_port);
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  bool dropped_ = false;
};

// The connection whose request this server thread is answering.
thread_local Connection* current_connection = nullptr;

class HttpServer final : public httplib::Server {
 public:
  HttpServer(const std::atomic<bool>& stopping, std::function<void(httplib::Request&)> on_request)
      : stopping_(stopping), on_request_(std::move(on_request)) {}

 private:
  // httplib's own keep-alive loop, run over our Connection.
  bool process_and_close_socket(socket_t fd) override {
    Connection connection(fd, stopping_);
    // Set so that handle, which runs on this same thread, can find the connection to drop for a
    // reset fault.
    current_connection = &connection;
    bool ok = true;
    // Each connection answers at most keep_alive_max_count_ requests. left == 1 marks the last
    // allowed one for httplib, so with a maximum of 5 the fifth request closes the connection.
    for (std::size_t left = keep_alive_max_count_; ok && left > 0; --left) {
      if (!connection.wait(POLLIN, kIdleTimeout)) break;
      bool closed = false;
      ok = process_request(connection, left == 1, closed, on_request_);
      if (closed || connection.dropped()) break;
    }
    current_connection = nullptr;
    if (connection.dropped()) {
      // Linger on with a zero timeout makes close send a reset instead of an orderly shutdown,
      // which is what a reset fault calls for.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
    ::close(fd);
    return ok;
  }

  const std::atomic<bool>& stopping_;
  std::function<void(httplib::Request&)> on_request_;
};

// These names are left out of the log so that it holds only the headers the client sent.
bool is_added_by_httplib(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

Request to_request(const httplib::Request& raw) {
  Request request{raw.method, raw.path, raw.target, {}, {}};
  for (const auto& [name, value] : raw.params) request.query.emplace(name, value);
  for (const auto& [name, value] : raw.headers) {
    if (!is_added_by_httplib(name)) request.headers.emplace(name, value);
  }
  return request;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, trailing characters and overflow all give nothing; "12x" is rejected.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// The one range of "bytes=a-b" or "bytes=a-"; anything else is answered in full.
std::optional<ByteRange> parse_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return {};
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return {};
  const auto first = parse_number(value.substr(0, dash));
  if (!first) return {};
  ByteRange range{*first, {}};
  // A range that ends at the dash is open and runs to the end of the body. An end before the start
  // rejects the header, so "bytes=5-3" gets the full body.
  if (dash + 1 < value.size()) {
    range.last = parse_number(value.substr(dash + 1));
    if (!range.last || *range.last < *first) return {};
  }
  return range;
}

}  // namespace

// Compares without regard to case over the shorter length, then puts the shorter name first, so
// "content-type" and "Content-Type" are the same key.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  const int order = ::strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return order != 0 ? order < 0 : a.size() < b.size();
}

std::string Request::header(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Fault Fault::delay(milliseconds duration) {
  return {Kind::delay, duration};
}
Fault Fault::reset() {
  return {Kind::reset};
}
Fault Fault::status(int code, std::string body) {
  return {Kind::status, {}, code, std::move(body)};
}
Fault Fault::short_body(std::size_t sent) {
  return {Kind::short_body, {}, 0, {}, sent};
}
Fault Fault::ignore_range() {
  return {Kind::ignore_range};
}
Fault Fault::stall(std::size_t sent, milliseconds duration) {
  return {Kind::stall, duration, 0, {}, sent};
}
Fault Fault::drip(std::size_t piece, milliseconds interval) {
  // A piece size of zero becomes one, so a drip always makes progress.
  return {Kind::drip, interval, 0, {}, std::max<std::size_t>(piece, 1)};
}

struct LoopbackServer::Impl {
  struct Route {
    std::string body;
    HttpHeaders headers;  // with Content-Type
    Handler handler;      // set for on_get routes
  };

  // Guards routes, faults, log and sent_bytes. The pool threads read them and the test thread
  // changes them.
  mutable std::mutex mutex;
  std::condition_variable woken;
  std::atomic<bool> stopping{false};
  // Each route is held as a shared_ptr to const, so a request can keep using it after the lock is
  // released even if the test replaces it.
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes;
  std::map<std::string, std::deque<Fault>, std::less<>> faults;
  std::vector<Request> log;
  std::map<std::string, std::uint64_t, std::less<>> sent_bytes;
  // Passed to process_request, so every request it parses is logged and adjusted by record.
  HttpServer http{stopping, [this](httplib::Request& request) { record(request); }};
  std::thread thread;

  void record(httplib::Request& raw) {
    {
      std::lock_guard lock(mutex);
      log.push_back(to_request(raw));
    }
    // Answers leave exactly as built here: ranges are applied by answer_file (httplib
    // would cut the body again), and nothing is compressed.
    raw.ranges.clear();
    raw.headers.erase("Accept-Encoding");
  }

  // Waits for duration, or less when the server stops.
  void sleep(milliseconds duration) {
    std::unique_lock lock(mutex);
    // Because of the predicate, a stop that happened before the wait returns at once instead of
    // sleeping out the full duration.
    woken.wait_for(lock, duration, [this] { return stopping.load(); });
  }

  std::optional<Fault> take_fault(const Request& request) {
    std::lock_guard lock(mutex);
    const auto it = faults.find(request.path);
    if (it == faults.end()) return {};
    const auto range = request.headers.find("Range");
    const std::string asked = range == request.headers.end() ? std::string() : range->second;
    auto& queue = it->second;
    // Takes the first queued fault that has no range or whose range equals the request's Range
    // header exactly; the other faults stay queued in order. With the faults [range "bytes=0-9",
    // no range], a request without a Range header takes the second.
    const auto match = std::find_if(queue.begin(), queue.end(), [&asked](const Fault& fault) {
      return !fault.range || *fault.range == asked;
    });
    if (match == queue.end()) return {};
    Fault fault = std::move(*match);
    queue.erase(match);
    return fault;
  }

  void count_sent(const std::string& path, std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    sent_bytes[path] += bytes;
  }

  std::shared_ptr<const Route> find_route(const std::string& path) const {
    std::lock_guard lock(mutex);
    const auto it = routes.find(path);
    return it == routes.end() ? nullptr : it->second;
  }

  static Response answer_file(const Route& route, const Request& request, bool ignore_range) {
    Response answer{200, {}, route.headers};
    answer.headers["Accept-Ranges"] = "bytes";
    const std::string& body = route.body;
    const auto range = ignore_range ? std::nullopt : parse_range(request.header("Range"));
    if (!range) {
      answer.body = body;
      return answer;
    }
    if (range->first >= body.size()) {
      answer.status = 416;
      answer.headers["Content-Range"] = "bytes */" + std::to_string(body.size());
      return answer;
    }
    // The end is clipped to the last byte. For a 10-byte body, "bytes=4-100" gives 206 with bytes
    // 4 to 9 and the Content-Range "bytes 4-9/10".
    const std::uint64_t last =
        std::min<std::uint64_t>(range->last.value_or(body.size() - 1), body.size() - 1);
    answer.status = 206;
    answer.body = body.substr(range->first, last - range->first + 1);
    answer.headers["Content-Range"] = "bytes " + std::to_string(range->first) + "-" +
                                      std::to_string(last) + "/" + std::to_string(body.size());
    return answer;
  }

  void handle(const httplib::Request& raw, httplib::Response& res) {
    const Request request = to_request(raw);
    std::optional<Fault> fault = take_fault(request);
    const auto is = [&fault](Fault::Kind kind) { return fault && fault->kind == kind; };
    // A delay is served first and then cleared, so the request goes on to a normal answer
    // afterwards.
    if (is(Fault::Kind::delay)) {
      sleep(fault->duration);
      fault.reset();
    }
    if (is(Fault::Kind::reset)) {
      // Nothing is written. process_and_close_socket sees the drop, leaves its keep-alive loop and
      // closes the socket with a reset.
      if (current_connection != nullptr) current_connection->drop();
      return;
    }
    if (is(Fault::Kind::status)) {
      res.status = fault->code;
      res.set_content(fault->body, "text/plain");
      count_sent(request.path, fault->body.size());
      return;
    }

    // A path with no route is answered with 404 and an empty body.
    Response answer{404, {}, {}};
    if (const auto route = find_route(request.path); route && route->handler) {
      answer = route->handler(request);
    } else if (route) {
      answer = answer_file(*route, request, is(Fault::Kind::ignore_range));
    }

    res.status = answer.status;
    // Content-Type is taken out of the headers and passed to httplib on its own, with text/plain
    // as the default.
    const auto type = answer.headers.extract("Content-Type");
    const std::string content_type = type ? type.mapped() : "text/plain";
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.stream) {
      res.set_chunked_content_provider(
          content_type, [this, stream = std::move(answer.stream), path = request.path](
                            size_t offset, httplib::DataSink& sink) {
            // A stream is sent chunked: stream(offset) returns the next piece, and an empty piece
            // ends the answer.
            if (stopping) return false;
            const std::string piece = stream(offset);
            if (piece.empty()) {
              sink.done();
              return true;
            }
            if (!sink.write(piece.data(), piece.size())) return false;
            count_sent(path, piece.size());
            return true;
          });
      return;
    }
    if (is(Fault::Kind::drip)) {
      auto body = std::make_shared<const std::string>(std::move(answer.body));
      const std::size_t piece = fault->sent;
      const milliseconds interval = fault->duration;
      res.set_content_provider(body->size(), content_type,
                               [this, body, piece, interval, path = request.path](
                                   size_t offset, size_t, httplib::DataSink& sink) {
                                 // Sleeps only between pieces, so the first piece leaves at once.
                                 // A 10-byte body with a piece size of 4 goes out as 4, 4 and 2
                                 // bytes, with two pauses.
                                 if (offset > 0) sleep(interval);
                                 if (stopping) return false;
                                 const std::size_t size = std::min(piece, body->size() - offset);
                                 if (!sink.write(body->data() + offset, size)) return false;
                                 count_sent(path, size);
                                 return true;
                               });
      return;
    }
    if (!is(Fault::Kind::short_body) && !is(Fault::Kind::stall)) {
      res.set_header("Content-Type", content_type);
      // HEAD answers carry no body, so they add nothing to the count.
      if (request.method != "HEAD") count_sent(request.path, answer.body.size());
      res.body = std::move(answer.body);
      return;
    }
    // Content-Length announces the whole body; the provider sends part of it and then
    // fails, which makes httplib close the connection.
    auto body = std::make_shared<const std::string>(std::move(answer.body));
    // At least one byte is held back so the body stays short of its Content-Length. For a 10-byte
    // body with sent 50, 9 bytes go out.
    const std::size_t sent = std::min(fault->sent, body->empty() ? 0 : body->size() - 1);
    const milliseconds pause = is(Fault::Kind::stall) ? fault->duration : milliseconds{0};
    res.set_content_provider(
        body->size(), content_type,
        [this, body, sent, pause, path = request.path](size_t, size_t, httplib::DataSink& sink) {
          // The count grows only when the write succeeded.
          if (sent > 0 && sink.write(body->data(), sent)) count_sent(path, sent);
          sleep(pause);
          return false;
        });
  }
};

LoopbackServer::LoopbackServer(int port) : LoopbackServer("127.0.0.1", port) {}

LoopbackServer::LoopbackServer(std::string host, int port)
    : impl_(std::make_unique<Impl>()), host_(std::move(host)) {
  Impl* impl = impl_.get();
  // httplib owns and deletes the queue it is given.
  impl->http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  impl->http.Get(".*", [impl](const httplib::Request& request, httplib::Response& response) {
    impl->handle(request, response);
  });
  if (port > 0) {
    // If a fixed port cannot be bound, port_ is set to -1. A port of zero or below asks httplib
    // for any free port.
    port_ = impl->http.bind_to_port(host_, port) ? port : -1;
  } else {
    port_ = impl->http.bind_to_any_port(host_);
  }
  if (port_ <= 0) {
    ADD_FAILURE() << "loopback server: no free port on " << host_;
    return;
  }
  // listen_after_bind runs the accept loop on its own thread until stop is called.
  impl->thread = std::thread([impl] { impl->http.listen_after_bind(); });
  // stop() is ignored until the accept loop runs.
  while (!impl->http.is_running()) std::this_thread::sleep_for(milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // The flag is set under the mutex, so a sleep whose predicate was just checked cannot miss the
    // notify that follows.
    impl_->stopping = true;
  }
  impl_->woken.notify_all();
  // The stopping flag is raised first, so connection waits, content providers and sleeps all end
  // quickly and the join does not wait out the long timeouts.
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::serve(std::string path, std::string body, std::string content_type,
                           HttpHeaders headers) {
  headers["Content-Type"] = std::move(content_type);
  auto route = std::make_shared<const Impl::Route>(
      Impl::Route{std::move(body), std::move(headers), nullptr});
  std::lock_guard lock(impl_->mutex);
  // A second serve or on_get for the same path replaces the route; requests that already hold the
  // old route finish with it.
  impl_->routes[std::move(path)] = std::move(route);
}

void LoopbackServer::on_get(std::string path, Handler handler) {
  auto route = std::make_shared<const Impl::Route>(Impl::Route{{}, {}, std::move(handler)});
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = std::move(route);
}

void LoopbackServer::add_fault(std::string path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  // Faults for a path are queued in the order added, and each is used by one request.
  impl_->faults[std::move(path)].push_back(std::move(fault));
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t LoopbackServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(
      impl_->log.begin(), impl_->log.end(), [path](const Request& r) { return r.path == path; }));
}

std::uint64_t LoopbackServer::body_bytes(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->sent_bytes.find(path);
  return it == impl_->sent_bytes.end() ? 0 : it->second;
}

void LoopbackServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void LoopbackServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  // sent_bytes is cleared along with the log, so body_bytes counts only what is sent afterwards.
  impl_->sent_bytes.clear();
}

// Binding to port 0 on loopback lets the system pick a free port. The port is read back, and the
// socket is closed without ever listening.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tolm::test
