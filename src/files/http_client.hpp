#pragma once
// HTTP over libcurl: the two process-wide clients (general and download),
// GET requests whose body is pulled chunk by chunk, and the texts of request
// failures.
//
// A response is driven by the thread that reads it: nothing is received while
// the caller does not ask for the next chunk, so a download held at its gate
// between chunks neither buffers data nor spends its read limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tolm::files {

inline constexpr const char* kUserAgent = "tolm-project-desktop";
inline constexpr std::size_t kUnlimitedBody = static_cast<std::size_t>(-1);
// The longest a download waits for the next byte before its attempt is given
// up (the connection goes with it) and the next one starts.
inline constexpr std::chrono::milliseconds kDownloadStallLimit{30'000};

struct HttpClientSettings {
  std::string user_agent = kUserAgent;
  // Longest wait for the next data: the response head, then each piece of the
  // body. Only time spent waiting inside a request or a read counts.
  std::chrono::milliseconds read_limit{900'000};
  // The whole request, from sending it to the last byte of the body.
  std::optional<std::chrono::milliseconds> total_limit;
  // Body bytes held for a reader that has not asked for them yet; beyond this
  // the transfer waits for the reader.
  std::size_t body_buffer = std::size_t{1024} * 1024;
  // The size of curl's own receive buffer; the library's default when none.
  std::optional<long> receive_buffer;
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpTransport;  // the pooled curl handles of one client
struct HttpExchange;  // one request in flight

// How a request, or the reading of its answer, failed.
enum class HttpFailureKind : std::uint8_t {
  // The server could not be reached, or the connection broke or went silent:
  // a later try may get through.
  unreachable,
  // The server's answer was refused, so no retry changes it: a redirect to an
  // address the client does not follow (another protocol, a malformed
  // address) or redirects without end. The text says what was refused.
  refused,
  // Anything else: a time limit of the whole request, TLS, an answer too
  // large, an interrupt.
  other,
};

struct HttpFailure {
  Error error;
  HttpFailureKind kind = HttpFailureKind::other;
};
template <class T>
using HttpResult = std::expected<T, HttpFailure>;

// A polled predicate; when it turns true, a wait inside the request or a read
// ends within 100 ms with a failure.
using HttpInterrupt = std::function<bool()>;

// A response whose head has arrived. Read it from one thread at a time.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // The headers of the final response (after redirects), in arrival order.
  const HttpHeaderList& headers() const;
  // The first value of a header, its name compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length: Content-Length when it is a plain decimal
  // number that fits, else none.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body as it arrived; empty at the end of the body.
  // The view stays valid until the next call. The error is the client's own
  // description of the failure.
  Result<std::string_view> read_chunk();
  // The next bytes of the body received straight into `destination`, as many
  // as have arrived and fit (at least one); 0 at the end of the body. The
  // bytes are copied once, from the library's receive buffer into the
  // caller's memory; nothing else is held in between. The destination must
  // not be empty.
  Result<std::size_t> read_into(std::span<char> destination);
  // The next pieces of the body handed to `sink` as they arrive, straight
  // from the library's receive buffer: no copy of the bytes is made on the
  // way. Returns the bytes handed over (at least one), 0 at the end of the
  // body. A sink that fails ends the transfer: its error is the result.
  using BodySink = std::function<Status(std::string_view piece)>;
  Result<std::size_t> read_to(const BodySink& sink);
  // The rest of the body. A body longer than `limit` bytes (by its announced
  // length, or as it arrives) fails without being read further, so a server
  // that sends without end cannot fill the memory.
  Result<std::string> read_all(std::size_t limit = kUnlimitedBody);
  // The kind of the last failed read.
  HttpFailureKind failure_kind() const;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<HttpExchange> exchange);
  std::unique_ptr<HttpExchange> exchange_;
};

class HttpClient {
 public:
  // The error is the library's description.
  static Result<std::shared_ptr<const HttpClient>> create(HttpClientSettings settings);
  ~HttpClient();

  // Sends a GET with the client's defaults plus `headers` and waits for the
  // head of the final response. Any status is a response. The error is the
  // client's description (a URL that does not parse, a connection, TLS, proxy
  // or redirect failure, a time limit). `read_limit` replaces the client's for
  // this request.
  Result<HttpResponse> get(const std::string& url, const HttpHeaderList& headers = {},
                           HttpInterrupt interrupt = {},
                           std::optional<std::chrono::milliseconds> read_limit = {}) const;
  // The same, its failure telling whether a retry could mend it.
  HttpResult<HttpResponse> request(const std::string& url, const HttpHeaderList& headers = {},
                                   HttpInterrupt interrupt = {},
                                   std::optional<std::chrono::milliseconds> read_limit = {}) const;

  const HttpClientSettings& settings() const { return settings_; }

  // Use create(); the transport type is private to the module.
  HttpClient(HttpClientSettings settings, std::shared_ptr<HttpTransport> transport);

 private:
  HttpClientSettings settings_;
  std::shared_ptr<HttpTransport> transport_;
};

// The process-wide clients, built on first successful use. A failure is not
// remembered: the next call tries again. Errors: "HTTP-клиент: {}" and
// "HTTP-клиент (загрузка): {}".
Result<std::shared_ptr<const HttpClient>> http_client();
Result<std::shared_ptr<const HttpClient>> download_http_client();

// "404 Not Found"; "599 <unknown status code>" for a code without a standard
// reason phrase.
std::string format_http_status(int status);

// A GET through the general client up to the response head. The error is the
// client's creation failure unchanged, or "Запрос {}: {}".
Result<HttpResponse> send_request(const std::string& url);
Result<HttpResponse> send_request(const HttpClient& client, const std::string& url);

// The whole body of a 2xx answer, bytes as they came, at most `limit` bytes.
// Errors: those of send_request, "Запрос {}: HTTP {}" for another status,
// "Чтение ответа {}: {}".
Result<std::string> fetch_text(const std::string& url, std::size_t limit = kUnlimitedBody);
Result<std::string> fetch_text(const HttpClient& client, const std::string& url,
                               std::size_t limit = kUnlimitedBody);
// fetch_text through the general client, its failure telling its kind (a
// status outside 2xx is `other`).
HttpResult<std::string> fetch_text_or_failure(const std::string& url,
                                              std::size_t limit = kUnlimitedBody);
// Told the announced length of a body before its first piece.
using BodyStart = std::function<Status(std::optional<std::uint64_t> length)>;
// fetch_text_or_failure for a caller that takes the body as it arrives:
// `start` is told its announced length, `sink` gets each piece. A failure of
// either ends the transfer with its error (of kind `other`).
HttpResult<void> fetch_pieces_or_failure(const std::string& url, std::size_t limit,
                                         const BodyStart& start,
                                         const HttpResponse::BodySink& sink);

}  // namespace tolm::files
