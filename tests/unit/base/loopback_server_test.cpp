/*
 * Tests LoopbackServer by driving it with a real libcurl client. The server serves fixed bodies or
 * handler answers per path, handles GET, HEAD and single byte ranges, records each request, and
 * applies queued faults to a path's next requests in order. Client keeps one easy handle across
 * calls so a connection can be reused, while fetch makes a new one each time; both return a
 * Fetched with the curl result, status, body, parsed headers and new-connection count.
 */
#include "support/loopback_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolm::test {
namespace {

using namespace std::chrono_literals;

// code is the transfer result; status stays 0 when no response arrived, and new_connections is how
// many connections the transfer had to open.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long new_connections = 0;
  std::string body;
  HttpHeaders headers;
};

struct Options {
  std::string range;  // CURLOPT_RANGE, e.g. "2-5"
  bool head = false;
  long timeout_ms = 10'000;
  std::vector<std::string> headers;
};

// Write and header callback: appends the chunk to the string passed as user data. Returning the
// full size tells libcurl every byte was taken; a smaller number would abort the transfer.
size_t append(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

HttpHeaders parse_head(const std::string& head) {
  HttpHeaders headers;
  std::size_t start = 0;
  // Splits the raw head on CRLF; the status line and the blank end line hold no colon and are
  // skipped. Spaces after the colon are dropped, and a repeated name keeps its last value.
  for (std::size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    headers[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return headers;
}

CURL* new_handle() {
  // Once, before any thread makes a handle.
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  return ready == CURLE_OK ? curl_easy_init() : nullptr;
}

// A plain libcurl client; one handle, so consecutive requests may reuse a connection.
class Client {
 public:
  Client() : curl_(new_handle(), curl_easy_cleanup) {}

  Fetched get(const std::string& url, const Options& options = {}) {
    CURL* curl = curl_.get();
    // Reset clears options left by the previous request but keeps the handle's open connections,
    // which is what lets a second get reuse one.
    curl_easy_reset(curl);
    Fetched out;
    std::string head;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    for (const auto& header : options.headers) {
      // Each append returns the new list head, which is owned again; the list lives until get
      // returns, after libcurl has read it during the transfer.
      list.reset(curl_slist_append(list.release(), header.c_str()));
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for time-outs, which matters when clients run on several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    if (!options.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, options.range.c_str());
    if (options.head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    out.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &out.new_connections);
    out.headers = parse_head(head);
    return out;
  }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
};

Fetched fetch(const std::string& url, const Options& options = {}) {
  return Client().get(url, options);
}

std::string header(const Fetched& fetched, const std::string& name) {
  const auto it = fetched.headers.find(name);
  // The sentinel tells a missing header apart from an empty one.
  return it == fetched.headers.end() ? "<absent>" : it->second;
}

TEST(LoopbackServer, ServesFileToGetAndHead) {
  LoopbackServer server;
  server.serve("/files/a b.bin", "0123456789", "application/x-test", {{"ETag", "\"v1\""}});

  const auto got = fetch(server.url("/files/a%20b.bin"));
  EXPECT_EQ(got.code, CURLE_OK);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "0123456789");
  EXPECT_EQ(header(got, "accept-ranges"), "bytes");
  EXPECT_EQ(header(got, "ETag"), "\"v1\"");
  EXPECT_EQ(header(got, "Content-Type"), "application/x-test");

  const auto head = fetch(server.url("/files/a%20b.bin"), {.head = true});
  EXPECT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(header(head, "Content-Length"), "10");
  EXPECT_EQ(header(head, "ETag"), "\"v1\"");

  EXPECT_EQ(fetch(server.url("/files/other.bin")).status, 404);

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  // The space is sent percent-encoded; the log records the decoded path beside the raw target.
  EXPECT_EQ(log[0].path, "/files/a b.bin");
  EXPECT_EQ(log[0].target, "/files/a%20b.bin");
  EXPECT_EQ(log[1].method, "HEAD");
  // count goes by decoded path and includes both GET and HEAD; the 404 request is logged too.
  EXPECT_EQ(server.count("/files/a b.bin"), 2u);
}

TEST(LoopbackServer, AnswersSingleByteRanges) {
  struct Case {
    std::string range;
    long status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"2-5", 206, "2345", "bytes 2-5/10"}, {"0-0", 206, "0", "bytes 0-0/10"},
      {"7-", 206, "789", "bytes 7-9/10"},   {"8-100", 206, "89", "bytes 8-9/10"},
      {"10-", 416, "", "bytes */10"},       {"12-20", 416, "", "bytes */10"},
  };
  LoopbackServer server;
  server.serve("/f", "0123456789");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    server.clear_requests();
    const auto got = fetch(server.url("/f"), {.range = c.range});
    EXPECT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(header(got, "Content-Range"), c.content_range);
    EXPECT_EQ(header(got, "Accept-Ranges"), "bytes");
    ASSERT_EQ(server.requests().size(), 1u);
    // libcurl sends the range as bytes= followed by the text given.
    EXPECT_EQ(server.requests()[0].header("range"), "bytes=" + c.range);
  }
}

TEST(LoopbackServer, ReplacedContentIsServedFromThenOn) {
  LoopbackServer server;
  server.serve("/feed.json", "{\"v\":1}", "application/json");
  EXPECT_EQ(fetch(server.url("/feed.json")).body, "{\"v\":1}");
  server.serve("/feed.json", "{\"v\":2}", "application/json");
  const auto got = fetch(server.url("/feed.json"), {.headers = {"Accept-Encoding: gzip"}});
  EXPECT_EQ(got.body, "{\"v\":2}");
  EXPECT_EQ(header(got, "Content-Encoding"), "<absent>");
}

TEST(LoopbackServer, HandlerSeesRequestAndShapesAnswer) {
  LoopbackServer server;
  server.on_get("/version", [](const Request& request) {
    return Response{201,
                    request.method + " " + request.path + " " + request.query.at("channel") + " " +
                        request.header("x-probe"),
                    {{"Cache-Control", "no-store"}}};
  });
  // The query value is percent-decoded before the handler sees it, and the header sent as X-Probe
  // is found under lower case.
  const auto got = fetch(server.url("/version?channel=beta%20x"), {.headers = {"X-Probe: yes"}});
  EXPECT_EQ(got.code, CURLE_OK);
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "GET /version beta x yes");
  EXPECT_EQ(header(got, "Cache-Control"), "no-store");
  EXPECT_EQ(header(got, "Content-Type"), "text/plain");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/version?channel=beta%20x");
  EXPECT_EQ(server.requests()[0].header("REMOTE_ADDR"), "");
}

TEST(LoopbackServer, FaultsAreUsedInOrderPerPath) {
  LoopbackServer server;
  server.serve("/f", "payload");
  server.serve("/g", "other");
  server.add_fault("/f", Fault::status(503, "busy"));
  // Faults queue per path and each is used once, so /g is unaffected and the third /f request gets
  // the normal body.
  server.add_fault("/f", Fault::reset());

  EXPECT_EQ(fetch(server.url("/g")).body, "other");
  const auto first = fetch(server.url("/f"));
  EXPECT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "busy");
  const auto second = fetch(server.url("/f"));
  EXPECT_EQ(second.code, CURLE_RECV_ERROR) << curl_easy_strerror(second.code);
  EXPECT_EQ(second.status, 0);
  const auto third = fetch(server.url("/f"));
  EXPECT_EQ(third.code, CURLE_OK);
  EXPECT_EQ(third.body, "payload");

  EXPECT_EQ(server.count("/f"), 3u);
  EXPECT_EQ(server.count("/g"), 1u);
  server.clear_requests();
  EXPECT_EQ(server.count("/f"), 0u);
}

TEST(LoopbackServer, ShortBodyIsReportedAsPartialTransfer) {
  LoopbackServer server;
  server.serve("/big", std::string(1000, 'x'));
  // short_body announces the full length but sends only the given number of bytes, which libcurl
  // reports as a partial file.
  server.add_fault("/big", Fault::short_body(100));
  server.add_fault("/big", Fault::short_body(5));
  server.add_fault("/big", Fault::stall(10, 0ms));

  const auto whole = fetch(server.url("/big"));
  EXPECT_EQ(whole.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(whole.code);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "Content-Length"), "1000");
  EXPECT_EQ(whole.body.size(), 100u);

  const auto ranged = fetch(server.url("/big"), {.range = "0-9"});
  EXPECT_EQ(ranged.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(header(ranged, "Content-Range"), "bytes 0-9/1000");
  // In a range answer the cut applies to the range: 10 bytes announced, 5 sent.
  EXPECT_EQ(ranged.body, "xxxxx");

  const auto stalled = fetch(server.url("/big"));
  // stall(10, 0ms) ends after 10 bytes, again a partial file.
  EXPECT_EQ(stalled.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(stalled.body.size(), 10u);

  EXPECT_EQ(fetch(server.url("/big")).code, CURLE_OK);
}

TEST(LoopbackServer, IgnoredRangeAnswersWholeBody) {
  LoopbackServer server;
  server.serve("/f", "0123456789");
  server.add_fault("/f", Fault::ignore_range());
  const auto ignored = fetch(server.url("/f"), {.range = "2-5"});
  EXPECT_EQ(ignored.code, CURLE_OK);
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, "0123456789");
  EXPECT_EQ(header(ignored, "Content-Range"), "<absent>");
  EXPECT_EQ(fetch(server.url("/f"), {.range = "2-5"}).status, 206);
}

// The long waits below end only because the server stops: a server that waited them
// out would run into the test's time-out.
TEST(LoopbackServer, DelayOutlastsClientTimeout) {
  LoopbackServer server;
  server.serve("/slow", "late");
  server.add_fault("/slow", Fault::delay(1h));
  server.add_fault("/slow", Fault::delay(1ms));
  // The hour-long delay outlasts the 1000 ms client time-out, so no status arrives; the next fault
  // delays by only 1 ms.
  const auto timed_out = fetch(server.url("/slow"), {.timeout_ms = 1000});
  EXPECT_EQ(timed_out.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(timed_out.status, 0);
  const auto delayed = fetch(server.url("/slow"));
  EXPECT_EQ(delayed.code, CURLE_OK);
  EXPECT_EQ(delayed.body, "late");
}

TEST(LoopbackServer, StalledBodyHangsUntilServerStops) {
  LoopbackServer server;
  server.serve("/big", std::string(1000, 'x'));
  server.add_fault("/big", Fault::stall(300, 1h));
  const auto got = fetch(server.url("/big"), {.timeout_ms = 2000});
  EXPECT_EQ(got.code, CURLE_OPERATION_TIMEDOUT);
  // Headers and 300 body bytes arrive before the stall, so the status is known and the time-out
  // strikes mid-body.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), 300u);
}

TEST(LoopbackServer, ServesConcurrentRangesOverKeptConnections) {
  std::string body(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 65536-byte piece size, so a
  // piece at the wrong offset would not match.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
  LoopbackServer server;
  server.serve("/blob", body);

  constexpr std::size_t kParts = 8;
  const std::size_t part = body.size() / kParts;
  std::vector<std::string> pieces(2 * kParts);
  std::vector<long> reconnects(kParts);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < kParts; ++i) {
    threads.emplace_back([&, i] {
      Client client;  // the second request goes over the first one's connection
      for (std::size_t half = 0; half < 2; ++half) {
        // Thread i reads its eighth, 131072 bytes, as two 65536-byte ranges; for i = 1 these are
        // 131072-196607 and 196608-262143.
        const std::size_t first = i * part + half * part / 2;
        const std::string range =
            std::to_string(first) + "-" + std::to_string(first + part / 2 - 1);
        const auto got = client.get(server.url("/blob"), {.range = range});
        pieces[2 * i + half] = got.body;
        // A count of zero on the second request shows it went over the first one's connection.
        if (half == 1) reconnects[i] = got.new_connections;
      }
    });
  }
  threads.clear();

  std::string joined;
  for (const auto& piece : pieces) joined += piece;
  EXPECT_TRUE(joined == body);
  EXPECT_EQ(reconnects, std::vector<long>(kParts, 0));
  EXPECT_EQ(server.count("/blob"), 2 * kParts);
}

}  // namespace
}  // namespace tolm::test
