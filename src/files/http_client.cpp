#include "files/http_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tolm::files {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Idle handle pairs kept per client; each keeps its own open connections.
constexpr std::size_t kMaxIdleHandles = 16;
// Body buffers kept for the next requests, and the largest one kept: fresh
// memory for every request would cost page faults and heap growth each time.
constexpr std::size_t kMaxIdleBuffers = 4;
constexpr std::size_t kLargestIdleBuffer = std::size_t{512} * 1024;
constexpr std::chrono::milliseconds kInterruptPoll{100};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using HeaderSlist = std::unique_ptr<curl_slist, SlistDeleter>;

Status global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) return fail(curl_easy_strerror(result));
  return {};
}

std::string_view trim_header_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// A redirect's address as a message shows it: visible ASCII, cut short.
std::string shown_address(std::string_view address) {
  constexpr std::size_t kLongest = 200;
  std::string shown;
  for (const char c : address.substr(0, kLongest)) shown += (c > 0x20 && c < 0x7f) ? c : '?';
  if (address.size() > kLongest) shown += "...";
  return shown;
}

HttpFailureKind failure_kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM:
      return HttpFailureKind::unreachable;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailureKind::refused;
    default:
      return HttpFailureKind::other;
  }
}

// What was refused, for a failure of the kind `refused`; `location` is the
// last redirect's address, empty when there was none.
std::string refused_text(CURLcode code, std::string_view location) {
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    return "переадресация отклонена: сервер перенаправляет запрос больше 10 раз подряд";
  }
  if (location.empty()) {
    return code == CURLE_URL_MALFORMAT ? "неверный адрес"
                                       : "адрес не поддерживается: загрузка возможна только по "
                                         "http и https";
  }
  if (code == CURLE_URL_MALFORMAT) {
    return fmt::format("переадресация на {} отклонена: неверный адрес", shown_address(location));
  }
  return fmt::format("переадресация на {} отклонена: загрузка возможна только по http и https",
                     shown_address(location));
}

// The common transfer failures in the player's words; none for the rest,
// which keep curl's own text.
std::optional<std::string_view> transfer_failure_text(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "не удалось найти сервер по имени";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "не удалось найти прокси-сервер по имени";
    case CURLE_COULDNT_CONNECT:
      return "нет соединения с сервером";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "соединение с сервером разорвано";
    case CURLE_PARTIAL_FILE:
      return "соединение с сервером разорвано до конца ответа";
    case CURLE_GOT_NOTHING:
      return "сервер закрыл соединение, ничего не ответив";
    case CURLE_OPERATION_TIMEDOUT:
      return "сервер не ответил вовремя";
    case CURLE_SSL_CONNECT_ERROR:
      return "не удалось установить защищённое соединение с сервером";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "сертификат сервера не прошёл проверку";
    default:
      return std::nullopt;
  }
}

}  // namespace

// One easy handle driven by its own multi handle. The multi handle keeps the
// connection cache, so a pair taken from the pool reuses the connections its
// earlier requests left open.
struct HttpHandles {
  MultiHandle multi;
  EasyHandle easy;
  bool attached = false;

  void detach() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    attached = false;
  }
  ~HttpHandles() { detach(); }
};

// The state one client shares between its requests and threads: the share
// handle (DNS cache and TLS sessions, behind one lock per kind of data) and
// the pool of idle handle pairs. Connections themselves are not put into the
// share handle: libcurl of this generation does not use a shared connection
// cache safely from several threads at once, so they stay with the handle
// pairs, each used by one thread at a time.
class HttpTransport {
 public:
  static Result<std::shared_ptr<HttpTransport>> create() {
    if (auto init = global_init(); !init) return std::unexpected(init.error());
    auto transport = std::make_shared<HttpTransport>();
    transport->share_.reset(curl_share_init());
    if (!transport->share_) return fail("curl_share_init failed");
    CURLSH* share = transport->share_.get();
    CURLSHcode code = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpTransport::lock);
    if (code == CURLSHE_OK)
      code = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpTransport::unlock);
    if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_USERDATA, transport.get());
    if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (code == CURLSHE_OK) {
      code = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    if (code != CURLSHE_OK) return fail(curl_share_strerror(code));
    return transport;
  }

  ~HttpTransport() {
    // Easy handles refer to the share handle: they go first.
    idle_.clear();
  }

  CURLSH* share() const { return share_.get(); }

  Result<std::unique_ptr<HttpHandles>> checkout() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        auto handles = std::move(idle_.back());
        idle_.pop_back();
        return handles;
      }
    }
    auto handles = std::make_unique<HttpHandles>();
    handles->multi.reset(curl_multi_init());
    handles->easy.reset(curl_easy_init());
    if (!handles->multi || !handles->easy) return fail("curl handle could not be created");
    return handles;
  }

  void give_back(std::unique_ptr<HttpHandles> handles) {
    handles->detach();
    // A new easy handle rather than a reset one: libcurl of this generation
    // keeps a pointer to the last header of the previous transfer, and folds
    // an answer whose first field line begins with a blank into that freed
    // header. The connections stay with the multi handle.
    handles->easy.reset(curl_easy_init());
    if (!handles->easy) return;
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handles));
  }

  std::string take_buffer() {
    std::lock_guard lock(pool_mutex_);
    if (idle_buffers_.empty()) return {};
    std::string buffer = std::move(idle_buffers_.back());
    idle_buffers_.pop_back();
    return buffer;
  }

  void give_back(std::string buffer) {
    if (buffer.capacity() == 0 || buffer.capacity() > kLargestIdleBuffer) return;
    buffer.clear();
    std::lock_guard lock(pool_mutex_);
    if (idle_buffers_.size() < kMaxIdleBuffers) idle_buffers_.push_back(std::move(buffer));
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpTransport*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpTransport*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  ShareHandle share_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<HttpHandles>> idle_;
  std::vector<std::string> idle_buffers_;
};

struct HttpExchange {
  std::shared_ptr<HttpTransport> transport;
  std::unique_ptr<HttpHandles> handles;  // given back once the transfer ends
  HeaderSlist request_headers;
  std::chrono::milliseconds read_limit{};
  // A body that arrives faster than it is read is held back in curl once this
  // much waits in our buffer, so memory stays bounded while the reader is slow
  // or held at a gate.
  std::size_t body_buffer = 0;
  HttpInterrupt interrupt;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  // The header block being received; redirects and interim answers replace it.
  HttpHeaderList block;
  bool block_has_location = false;
  bool status_line_next = true;  // each answer's head begins with its status line
  bool head_done = false;
  int status = 0;
  HttpHeaderList headers;

  // Received, not yet handed out: the bytes from buffer_start on.
  std::string buffer;
  std::size_t buffer_start = 0;
  std::string delivered;  // handed out by the last read_chunk
  // While a read_into or a read_to waits: its destination or its sink, and
  // the bytes they took so far.
  std::span<char> target;
  const HttpResponse::BodySink* sink = nullptr;
  std::size_t taken_now = 0;
  std::optional<Error> sink_failure;  // as the sink said it, a cancel included
  bool held_back = false;             // curl holds body data until we resume it
  bool received = false;              // set by the callbacks: data arrived
  bool finished = false;
  std::optional<std::string> failure;
  HttpFailureKind failure_kind = HttpFailureKind::other;
  std::string last_location;  // of the last redirect seen, for a refused one

  enum class Goal { head, chunk };

  ~HttpExchange() {
    release();
    transport->give_back(std::move(buffer));
    transport->give_back(std::move(delivered));
  }

  void release() {
    if (handles) transport->give_back(std::move(handles));
  }

  CURL* easy() const { return handles->easy.get(); }

  std::string describe(CURLcode code) const {
    if (error_buffer[0] != '\0') return std::string(error_buffer.data());
    return curl_easy_strerror(code);
  }

  // What the player reads of a failed transfer; where that is not curl's own
  // text, curl's goes to the log with the address.
  std::string failure_text(CURLcode code) const {
    std::string original = describe(code);
    const auto text = transfer_failure_text(code);
    if (!text) return original;
    const char* url = nullptr;
    curl_easy_getinfo(easy(), CURLINFO_EFFECTIVE_URL, &url);
    base::log_info("http: {}: {}", base::page_address_for_log(url != nullptr ? url : ""), original);
    return std::string(*text);
  }

  void end_head() {
    head_done = true;
    long code = 0;
    curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    headers = std::move(block);
    block.clear();
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpExchange*>(user);
    const size_t length = size * count;
    self->received = true;
    if (self->head_done) return length;  // trailers
    std::string_view line(data, length);
    if (line.empty()) return length;
    if (self->status_line_next) {
      self->status_line_next = false;
      self->block.clear();
      self->block_has_location = false;
      return length;
    }
    // The head ends where curl ends it: at a line that begins with CR or LF.
    // A line of blanks is no end; it continues the field before it.
    if (line.front() == '\r' || line.front() == '\n') {
      long code = 0;
      curl_easy_getinfo(self->easy(), CURLINFO_RESPONSE_CODE, &code);
      // An interim answer, or a redirect that curl is about to follow: the
      // head of the final response is still to come.
      if (code < 200 || (code >= 300 && code < 400 && self->block_has_location)) {
        self->block.clear();
        self->block_has_location = false;
        self->status_line_next = true;
        return length;
      }
      self->end_head();
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->block.empty()) {
      const std::string_view more = trim_header_space(line);
      if (more.empty()) return length;
      auto& value = self->block.back().second;
      if (!value.empty()) value += ' ';
      value += more;
      return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string name(trim_header_space(line.substr(0, colon)));
    std::string value(trim_header_space(line.substr(colon + 1)));
    if (base::equals_ignoring_ascii_case(name, "location") && !value.empty()) {
      self->block_has_location = true;
      self->last_location = value;
    }
    self->block.emplace_back(std::move(name), std::move(value));
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HttpExchange*>(user);
    const size_t length = size * count;
    if (!self->head_done) self->end_head();
    if (!self->target.empty()) return self->receive_into_target(data, length);
    if (self->sink != nullptr) return self->hand_to_sink(data, length);
    if (self->buffer.size() - self->buffer_start >= self->body_buffer) return self->hold_back();
    self->received = true;
    self->buffer.append(data, length);
    return length;
  }

  size_t hold_back() {
    held_back = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and offers them again
  }

  // What fits goes into the reader's destination; the rest of a piece, and
  // pieces that arrive after the destination is full, wait in our buffer
  // (kept from request to request) up to the hold-back limit, then in curl.
  // Letting curl hold the rest instead would copy each such piece into
  // memory curl takes and frees every time.
  size_t receive_into_target(const char* data, size_t length) {
    const size_t space = target.size() - taken_now;
    if (space == 0 && buffer.size() - buffer_start >= body_buffer) return hold_back();
    received = true;
    const size_t taken = std::min(length, space);
    std::memcpy(target.data() + taken_now, data, taken);
    taken_now += taken;
    if (taken < length) buffer.append(data + taken, length - taken);
    return length;
  }

  size_t hand_to_sink(const char* data, size_t length) {
    received = true;
    if (auto taken = (*sink)(std::string_view(data, length)); !taken) {
      sink_failure = std::move(taken.error());
      return 0;  // curl ends the transfer with a write error
    }
    taken_now += length;
    return length;
  }

  bool has_body_data() const { return buffer.size() > buffer_start || taken_now > 0; }

  void finish(CURLcode code) {
    finished = true;
    if (code != CURLE_OK) {
      failure_kind = failure_kind_of(code);
      failure = failure_kind == HttpFailureKind::refused ? refused_text(code, last_location)
                                                         : failure_text(code);
    } else if (!head_done) {
      end_head();
    }
    release();
  }

  void abort(std::string description, HttpFailureKind kind = HttpFailureKind::other) {
    finished = true;
    failure = std::move(description);
    failure_kind = kind;
    release();
  }

  bool reached(Goal goal) const { return goal == Goal::head ? head_done : has_body_data(); }

  Status pump(Goal goal) {
    auto deadline = SteadyClock::now() + read_limit;
    for (;;) {
      if (reached(goal)) return {};
      if (finished) {
        if (failure) return fail(*failure);
        return {};
      }
      if (held_back) {
        held_back = false;
        curl_easy_pause(easy(), CURLPAUSE_CONT);
        continue;
      }
      received = false;
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(handles->multi.get(), &running);
          code != CURLM_OK) {
        abort(curl_multi_strerror(code));
        continue;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(handles->multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
          finish(message->data.result);
          break;
        }
      }
      if (finished || reached(goal)) continue;
      const auto now = SteadyClock::now();
      if (received) deadline = now + read_limit;
      if (now >= deadline) {
        abort(fmt::format("сервер ничего не присылал {} мс", read_limit.count()),
              HttpFailureKind::unreachable);
        continue;
      }
      if (interrupt && interrupt()) {
        abort("Operation interrupted");
        continue;
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (interrupt) wait = std::min(wait, kInterruptPoll);
      curl_multi_poll(handles->multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<HttpExchange> exchange)
    : exchange_(std::move(exchange)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const {
  return exchange_->status;
}

const HttpHeaderList& HttpResponse::headers() const {
  return exchange_->headers;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : exchange_->headers) {
    if (base::equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

Result<std::string_view> HttpResponse::read_chunk() {
  auto& exchange = *exchange_;
  exchange.delivered.clear();
  if (exchange.buffer_start > 0) {
    exchange.buffer.erase(0, exchange.buffer_start);
    exchange.buffer_start = 0;
  }
  if (exchange.buffer.empty()) {
    if (auto pumped = exchange.pump(HttpExchange::Goal::chunk); !pumped) {
      return std::unexpected(pumped.error());
    }
  }
  std::swap(exchange.delivered, exchange.buffer);
  return std::string_view(exchange.delivered);
}

Result<std::size_t> HttpResponse::read_into(std::span<char> destination) {
  if (destination.empty()) return fail("read_into: empty destination");
  auto& exchange = *exchange_;
  exchange.delivered.clear();
  // The rest of a piece that was larger than an earlier destination.
  if (exchange.buffer.size() > exchange.buffer_start) {
    const std::size_t taken =
        std::min(destination.size(), exchange.buffer.size() - exchange.buffer_start);
    std::memcpy(destination.data(), exchange.buffer.data() + exchange.buffer_start, taken);
    exchange.buffer_start += taken;
    if (exchange.buffer_start == exchange.buffer.size()) {
      exchange.buffer.clear();
      exchange.buffer_start = 0;
    }
    return taken;
  }
  exchange.target = destination;
  exchange.taken_now = 0;
  auto pumped = exchange.pump(HttpExchange::Goal::chunk);
  const std::size_t filled = exchange.taken_now;
  exchange.target = {};
  exchange.taken_now = 0;
  if (!pumped) return std::unexpected(std::move(pumped).error());
  return filled;
}

Result<std::size_t> HttpResponse::read_to(const BodySink& sink) {
  auto& exchange = *exchange_;
  exchange.delivered.clear();
  std::size_t handed = 0;
  // Bytes that came with the head, or that an earlier read_into could not take.
  if (exchange.buffer.size() > exchange.buffer_start) {
    const std::string_view held = std::string_view(exchange.buffer).substr(exchange.buffer_start);
    auto taken = sink(held);
    handed = held.size();
    exchange.buffer.clear();
    exchange.buffer_start = 0;
    if (!taken) {
      // The transfer ends here, as it does when the sink fails inside curl.
      exchange.abort(taken.error());
      return std::unexpected(std::move(taken).error());
    }
    return handed;
  }
  exchange.sink = &sink;
  exchange.taken_now = 0;
  auto pumped = exchange.pump(HttpExchange::Goal::chunk);
  handed = exchange.taken_now;
  exchange.sink = nullptr;
  exchange.taken_now = 0;
  if (exchange.sink_failure) {
    Error error = std::move(*exchange.sink_failure);
    exchange.sink_failure.reset();
    return std::unexpected(std::move(error));
  }
  if (!pumped) return std::unexpected(pumped.error());
  return handed;
}

HttpFailureKind HttpResponse::failure_kind() const {
  return exchange_->failure_kind;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  const auto text = header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

namespace {

std::string too_long_text(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1024} * 1024;
  if (limit % kMiB == 0) {
    return fmt::format("ответ больше {} МиБ — намного больше любого настоящего", limit / kMiB);
  }
  return fmt::format("ответ больше {} байт — намного больше любого настоящего", limit);
}

}  // namespace

Result<std::string> HttpResponse::read_all(std::size_t limit) {
  // Received in place at the end of the string: sized by the announced
  // length when there is a sensible one (one byte more, for the read that
  // meets the end), else grown by doubling.
  constexpr std::size_t kFirstSize = std::size_t{64} * 1024;
  constexpr std::uint64_t kLargestAnnounced = std::uint64_t{64} * 1024 * 1024;
  const auto announced = content_length();
  if (announced && *announced > limit) return fail(too_long_text(limit));
  std::size_t first = kFirstSize;
  if (announced && *announced < kLargestAnnounced) {
    first = static_cast<std::size_t>(*announced) + 1;
  }
  std::string body(first, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == body.size()) body.resize(2 * body.size());
    TOLM_TRY(got, read_into(std::span<char>(body).subspan(size)));
    if (*got == 0) break;
    size += *got;
    if (size > limit) {
      exchange_->abort(too_long_text(limit));
      return fail(too_long_text(limit));
    }
  }
  body.resize(size);
  return body;
}

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<HttpTransport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<const HttpClient>> HttpClient::create(HttpClientSettings settings) {
  TOLM_TRY(transport, HttpTransport::create());
  return std::make_shared<const HttpClient>(std::move(settings), std::move(*transport));
}

Result<HttpResponse> HttpClient::get(const std::string& url, const HttpHeaderList& headers,
                                     HttpInterrupt interrupt,
                                     std::optional<std::chrono::milliseconds> read_limit) const {
  auto response = request(url, headers, std::move(interrupt), read_limit);
  if (!response) return std::unexpected(std::move(response).error().error);
  return std::move(*response);
}

HttpResult<HttpResponse> HttpClient::request(
    const std::string& url, const HttpHeaderList& headers, HttpInterrupt interrupt,
    std::optional<std::chrono::milliseconds> read_limit) const {
  const auto failed = [](Error error, HttpFailureKind kind = HttpFailureKind::other) {
    return std::unexpected(HttpFailure{std::move(error), kind});
  };
  const std::chrono::milliseconds limit = read_limit.value_or(settings_.read_limit);
  auto handles = transport_->checkout();
  if (!handles) return failed(std::move(handles).error());
  auto exchange = std::make_unique<HttpExchange>();
  exchange->transport = transport_;
  exchange->handles = std::move(*handles);
  exchange->buffer = transport_->take_buffer();
  exchange->delivered = transport_->take_buffer();
  exchange->read_limit = limit;
  exchange->body_buffer = std::max<std::size_t>(settings_.body_buffer, 1);
  exchange->interrupt = std::move(interrupt);

  curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
  exchange->request_headers.reset(list);
  for (const auto& [name, value] : headers) {
    const std::string line = fmt::format("{}: {}", name, value);
    list = curl_slist_append(exchange->request_headers.get(), line.c_str());
    if (list == nullptr) return failed("out of memory");
  }
  if (exchange->request_headers == nullptr) return failed("out of memory");

  CURL* easy = exchange->easy();
  const long read_limit_ms = static_cast<long>(limit.count());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, transport_->share());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange->request_headers.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (settings_.receive_buffer) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, *settings_.receive_buffer);
  }
  // The read limit alone governs waiting; curl's own connect limit would be
  // shorter than it.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, read_limit_ms);
  if (settings_.total_limit) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_limit->count()));
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange->error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpExchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpExchange::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange.get());

  if (const CURLMcode code = curl_multi_add_handle(exchange->handles->multi.get(), easy);
      code != CURLM_OK) {
    return failed(curl_multi_strerror(code));
  }
  exchange->handles->attached = true;
  if (auto head = exchange->pump(HttpExchange::Goal::head); !head) {
    return failed(std::move(head).error(), exchange->failure_kind);
  }
  return HttpResponse(std::move(exchange));
}

namespace {

struct ClientSlot {
  std::mutex mutex;
  std::shared_ptr<const HttpClient> client;
};

Result<std::shared_ptr<const HttpClient>> client_in_slot(ClientSlot& slot,
                                                         const HttpClientSettings& settings,
                                                         const char* failure_prefix) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.client) return slot.client;
  }
  auto built = HttpClient::create(settings);
  if (!built) return fail("{}: {}", failure_prefix, built.error());
  std::lock_guard lock(slot.mutex);
  if (!slot.client) slot.client = std::move(*built);
  return slot.client;
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> http_client() {
  static ClientSlot slot;
  HttpClientSettings settings;
  settings.total_limit = std::chrono::seconds(60);
  return client_in_slot(slot, settings, "HTTP-клиент");
}

Result<std::shared_ptr<const HttpClient>> download_http_client() {
  static ClientSlot slot;
  // Up to eight segments of one download read at once: smaller hold-back
  // buffers keep their memory low, and larger receive buffers cut the number
  // of reads per megabyte.
  HttpClientSettings settings;
  settings.read_limit = kDownloadStallLimit;
  settings.body_buffer = std::size_t{256} * 1024;
  settings.receive_buffer = std::size_t{256} * 1024;
  return client_in_slot(slot, settings, "HTTP-клиент (загрузка)");
}

std::string format_http_status(int status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

Result<HttpResponse> send_request(const HttpClient& client, const std::string& url) {
  auto response = client.get(url);
  if (!response) return fail("Запрос {}: {}", url, response.error());
  return response;
}

Result<HttpResponse> send_request(const std::string& url) {
  TOLM_TRY(client, http_client());
  return send_request(**client, url);
}

namespace {

// The response of a GET whose status is 2xx.
HttpResult<HttpResponse> answered(const HttpClient& client, const std::string& url) {
  auto response = client.request(url);
  if (!response) {
    return std::unexpected(HttpFailure{fmt::format("Запрос {}: {}", url, response.error().error),
                                       response.error().kind});
  }
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(HttpFailure{
        fmt::format("Запрос {}: HTTP {}", url, format_http_status(response->status()))});
  }
  return response;
}

HttpFailure reading_failure(const std::string& url, const Error& error, HttpFailureKind kind) {
  return HttpFailure{fmt::format("Чтение ответа {}: {}", url, error), kind};
}

HttpResult<std::string> fetch_body(const HttpClient& client, const std::string& url,
                                   std::size_t limit) {
  auto response = answered(client, url);
  if (!response) return std::unexpected(std::move(response).error());
  auto body = response->read_all(limit);
  if (!body) return std::unexpected(reading_failure(url, body.error(), response->failure_kind()));
  return std::move(*body);
}

}  // namespace

Result<std::string> fetch_text(const HttpClient& client, const std::string& url,
                               std::size_t limit) {
  auto body = fetch_body(client, url, limit);
  if (!body) return std::unexpected(std::move(body).error().error);
  return std::move(*body);
}

HttpResult<std::string> fetch_text_or_failure(const std::string& url, std::size_t limit) {
  auto client = http_client();
  if (!client) return std::unexpected(HttpFailure{std::move(client).error()});
  return fetch_body(**client, url, limit);
}

HttpResult<void> fetch_pieces_or_failure(const std::string& url, std::size_t limit,
                                         const BodyStart& start,
                                         const HttpResponse::BodySink& sink) {
  auto client = http_client();
  if (!client) return std::unexpected(HttpFailure{std::move(client).error()});
  auto response = answered(**client, url);
  if (!response) return std::unexpected(std::move(response).error());
  const auto announced = response->content_length();
  if (announced && *announced > limit) {
    return std::unexpected(reading_failure(url, too_long_text(limit), HttpFailureKind::other));
  }
  // A failure of the caller's is no failure of the line.
  bool refused = false;
  const auto refuse = [&](Status status) {
    refused = !status;
    return status;
  };
  if (auto started = refuse(start(announced)); !started) {
    return std::unexpected(HttpFailure{std::move(started).error()});
  }
  std::size_t size = 0;
  const HttpResponse::BodySink counted = [&](std::string_view piece) -> Status {
    size += piece.size();
    if (size > limit) return refuse(fail(too_long_text(limit)));
    return refuse(sink(piece));
  };
  for (;;) {
    auto got = response->read_to(counted);
    if (!got) {
      const auto kind = refused ? HttpFailureKind::other : response->failure_kind();
      return std::unexpected(reading_failure(url, got.error(), kind));
    }
    if (*got == 0) return {};
  }
}

Result<std::string> fetch_text(const std::string& url, std::size_t limit) {
  TOLM_TRY(client, http_client());
  return fetch_text(**client, url, limit);
}

}  // namespace tolm::files
