/*
 * Tests the shared HTTP client against a local loopback server that serves bodies, redirects and
 * injected faults such as resets, cut-short bodies, delays, drips and stalls. The fixture builds a
 * fresh client per test from chosen settings, and the free helpers fetch_text, send_request and
 * fetch_text_or_failure run a request with or without an explicit client. Failures are checked as
 * Russian texts: request-phase errors start with "Запрос <url>: " and body-phase errors start with
 * "Чтение ответа <url>: ". A response's body can be drained through read_chunk, read_into, read_to
 * or read_all, and these may be mixed on one response. The last tests cover the process-wide
 * general and download clients and the status-phrase formatter.
 */
#include "files/http_client.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/loopback_server.hpp"
#include "support/one_connection_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

using std::chrono::milliseconds;
using test::Fault;
using test::LoopbackServer;
using test::Request;
using test::Response;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets its own loopback server and proxy setting, so no route or fault leaks between
// tests.
class HttpClientTest : public ::testing::Test {
 protected:
  // Loopback requests never go through a proxy a developer may have set.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  // Declared after no_proxy_, so the variable is already set when the server starts, and the
  // server is torn down before the variable goes away.
  LoopbackServer server_;

  // Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros can only be used in
  // functions returning void.
  std::shared_ptr<const HttpClient> client(HttpClientSettings settings = {}) {
    auto built = HttpClient::create(std::move(settings));
    EXPECT_TRUE(built.has_value()) << built.error();
    return *built;
  }

  // The general client's settings, or with the download client's pieces of
  // 256 KiB.
  std::shared_ptr<const HttpClient> client_with_pieces(bool large) {
    // With large false the settings stay at their defaults, so the library's own piece size is
    // used.
    HttpClientSettings settings;
    if (large) {
      settings.body_buffer = 256 * 1024;
      settings.receive_buffer = 256 * 1024;
    }
    return client(settings);
  }

  // The target may be a path on the same server or a full URL. The handler copies it by value
  // because it runs long after this call returns.
  void redirect(const std::string& from, const std::string& to, int status = 302) {
    server_.on_get(from, [to, status](const test::Request&) {
      return Response{status, "moved", {{"Location", to}}};
    });
  }
};

// Only one request reaches the server, so the client sends no extra probe or retry before the GET.
TEST_F(HttpClientTest, SendsUserAgentAndAcceptAndReturnsTheBody) {
  server_.serve("/a.txt", "hello");
  auto body = fetch_text(server_.url("/a.txt"));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, "hello");
  // Requests are recorded in arrival order, so index 0 is the only GET made.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "tolm-project-desktop");
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
}

// A status outside 2xx becomes an error built from the status and its standard phrase; the
// server's own body text never appears. 599 has no standard phrase, so it shows the placeholder.
TEST_F(HttpClientTest, StatusOutsideTwoHundredsNamesTheStandardPhrase) {
  struct Case {
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {404, "HTTP 404 Not Found"},
      {599, "HTTP 599 <unknown status code>"},
      {500, "HTTP 500 Internal Server Error"},
      {304, "HTTP 304 Not Modified"},
      {410, "HTTP 410 Gone"},
  };
  for (const auto& c : cases) {
    // A separate path per status keeps each handler from replacing another's route.
    const std::string path = "/status" + std::to_string(c.status);
    server_.on_get(path, [&c](const test::Request&) {
      // No body with 304: the server would send one anyway and spoil the connection.
      return Response{c.status, c.status == 304 ? "" : "server's own text", {}};
    });
    auto body = fetch_text(server_.url(path));
    ASSERT_FALSE(body.has_value()) << c.status;
    // For example, status 410 on /status410 gives "Запрос <url>: HTTP 410 Gone".
    EXPECT_EQ(body.error(), "Запрос " + server_.url(path) + ": " + c.text);
  }
}

// send_request hands back any status as a response without reading the body, so the 100,000-byte
// body stays on the wire here.
TEST_F(HttpClientTest, SendRequestReturnsAnyStatusWithItsHeadersUnread) {
  server_.on_get("/fail", [](const test::Request&) {
    return Response{500, std::string(100'000, 'x'), {{"ETag", "\"v1\""}}};
  });
  auto response = send_request(server_.url("/fail"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status(), 500);
  // The header was sent as "ETag" but is looked up as "etag", so lookups ignore case.
  EXPECT_EQ(response->header("etag"), "\"v1\"");
  // A header that was never sent reads as nullopt, not as an empty string.
  EXPECT_EQ(response->header("x-missing"), std::nullopt);
  // A 3xx that is not followed is a response here as well.
  server_.on_get("/nm", [](const test::Request&) { return Response{304, "", {}}; });
  // A 304 has no Location header to follow, so it comes back as an ordinary response with its
  // status.
  auto not_modified = send_request(server_.url("/nm"));
  ASSERT_TRUE(not_modified.has_value()) << not_modified.error();
  EXPECT_EQ(not_modified->status(), 304);
}

// A relative Location is resolved against the requested URL. The final error names the URL the
// caller asked for, not the redirect target that returned 404.
TEST_F(HttpClientTest, RedirectsAreFollowedAndTextsNameTheRequestedUrl) {
  server_.serve("/new.txt", "moved body");
  redirect("/old.txt", "/new.txt", 301);
  auto body = fetch_text(server_.url("/old.txt"));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, "moved body");

  redirect("/to-missing", server_.url("/missing"), 307);
  auto missing = fetch_text(server_.url("/to-missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Запрос " + server_.url("/to-missing") + ": HTTP 404 Not Found");
}

// /r0 through /r9 each redirect once before /r10 answers, so ten hops in a row are accepted.
TEST_F(HttpClientTest, AtMostTenRedirectsInARow) {
  server_.serve("/r10", "end of chain");
  for (int i = 0; i < 10; ++i) {
    redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  }
  auto ten = fetch_text(server_.url("/r0"));
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(*ten, "end of chain");

  // One more hop in front makes eleven.
  redirect("/r-1", "/r0");
  // With /r-1 in front the chain has eleven hops and fails. The text starts with the requested URL
  // and never reports a 3xx status.
  auto eleven = fetch_text(server_.url("/r-1"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_THAT(eleven.error(), StartsWith("Запрос " + server_.url("/r-1") + ": "));
  // The failure is a refusal by the client, so no "HTTP 3xx" status text appears in it.
  EXPECT_THAT(eleven.error(), Not(HasSubstr("HTTP 3")));
}

TEST_F(HttpClientTest, RedirectsOnlyToHttpOrHttps) {
  // The target file really exists, so a refusal cannot come from a missing file.
  test::TempDir folder;
  test::write_file(folder / "secret", "local file");
  redirect("/to-file", "file://" + (folder / "secret").string());
  redirect("/to-ftp", "ftp://127.0.0.1/x");
  // The file and ftp schemes are both refused as redirect targets.
  for (const std::string path : {"/to-file", "/to-ftp"}) {
    auto body = fetch_text(server_.url(path));
    ASSERT_FALSE(body.has_value()) << path;
    EXPECT_THAT(body.error(), StartsWith("Запрос " + server_.url(path) + ": "));
  }
  // A file URL is also refused when it is requested directly, not only after a redirect.
  auto direct = send_request("file://" + (folder / "secret").string());
  EXPECT_FALSE(direct.has_value());
}

// A redirect the client refuses says what it refused, in Russian, and is
// told apart from a server out of reach, which a later try may reach.
TEST_F(HttpClientTest, FailuresTellARefusedRedirectFromAServerOutOfReach) {
  // gone is destroyed at the end of the block, so its port is expected to have no listener, which
  // gives a connection failure.
  std::string dead_url;
  {
    LoopbackServer gone;
    dead_url = gone.url("/x");
  }
  redirect("/to-file", "file:///etc/passwd");
  redirect("/to-ftp", "ftp://127.0.0.1/x");
  // /loop redirects to itself and never ends, so it passes the ten-hop limit.
  redirect("/loop", "/loop");
  server_.add_fault("/reset", Fault::reset());
  struct Case {
    std::string url;
    HttpFailureKind kind;
    std::string text;  // empty: any
  };
  const std::vector<Case> cases = {
      {server_.url("/to-file"), HttpFailureKind::refused,
       "переадресация на file:///etc/passwd отклонена: загрузка возможна только по http и "
       "https"},
      {server_.url("/to-ftp"), HttpFailureKind::refused,
       "переадресация на ftp://127.0.0.1/x отклонена: загрузка возможна только по http и https"},
      {server_.url("/loop"), HttpFailureKind::refused,
       "переадресация отклонена: сервер перенаправляет запрос больше 10 раз подряд"},
      {"file:///etc/passwd", HttpFailureKind::refused,
       "адрес не поддерживается: загрузка возможна только по http и https"},
      {dead_url, HttpFailureKind::unreachable, ""},
      {server_.url("/reset"), HttpFailureKind::unreachable, ""},
  };
  for (const auto& c : cases) {
    // A fresh client each time: a reset met on a connection kept from an
    // earlier request would be tried again on a new one.
    const auto general = client();
    // request() reports both a failure kind and a text, while get() reports only the text.
    auto response = general->request(c.url);
    ASSERT_FALSE(response.has_value()) << c.url;
    EXPECT_EQ(response.error().kind, c.kind) << c.url << ": " << response.error().error;
    if (!c.text.empty()) {
      EXPECT_EQ(response.error().error, c.text);
    }
    // The plain request gives the same text.
    if (c.kind == HttpFailureKind::refused) {
      // For refusals the text is the same through both calls.
      EXPECT_EQ(general->get(c.url).error(), c.text);
    }
  }
  // fetch_text_or_failure keeps the failure kind and adds the "Запрос <url>: " prefix to the same
  // text that request() gives.
  auto fetched = fetch_text_or_failure(server_.url("/to-file"));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, HttpFailureKind::refused);
  EXPECT_EQ(fetched.error().error, "Запрос " + server_.url("/to-file") + ": " + cases[0].text);
}

TEST_F(HttpClientTest, TransportFailuresAndBadUrlsAreRequestErrors) {
  std::string dead_url;
  {
    LoopbackServer gone;
    dead_url = gone.url("/x");
  }
  // Covers a closed port, a host name containing a space, and a string with no scheme at all.
  for (const std::string& url :
       {dead_url, std::string("http://bad host/"), std::string("nonsense")}) {
    auto response = send_request(url);
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_THAT(response.error(), StartsWith("Запрос " + url + ": ")) << url;
    // The text must go on past the prefix, so every failure carries some reason.
    EXPECT_GT(response.error().size(), ("Запрос " + url + ": ").size());
  }
  server_.add_fault("/reset", Fault::reset());
  auto reset = fetch_text(server_.url("/reset"));
  ASSERT_FALSE(reset.has_value());
  EXPECT_THAT(reset.error(), StartsWith("Запрос " + server_.url("/reset") + ": "));
}

// The common ways a transfer fails reach the player in Russian, whatever
// the request; curl's own text stays in the log, with the address.
TEST_F(HttpClientTest, CommonTransferFailuresReadInRussianWithCurlsTextInTheLog) {
  const test::TempDir logs;
  // Logging goes to a temporary folder; launcher.log in it is read after each case.
  base::init_log(logs.path());
  std::string dead_url;
  {
    LoopbackServer gone;
    dead_url = gone.url("/x");
  }
  // This server accepts a connection and closes it at once without sending a byte, which gives the
  // empty-reply case.
  test::OneConnectionServer silent(test::OneConnectionServer::End::close,
                                   test::OneConnectionServer::When::at_once);
  server_.add_fault("/reset", Fault::reset());
  server_.serve("/short", std::string(5000, 's'));
  server_.add_fault("/short", Fault::short_body(100));
  server_.serve("/slow", "late");
  // The 5000 ms delay is far longer than the 300 ms total limit used for this case only.
  server_.add_fault("/slow", Fault::delay(milliseconds(5000)));
  HttpClientSettings impatient;
  impatient.total_limit = milliseconds(300);
  // An https URL pointed at the plain-HTTP server's port, so the TLS handshake cannot succeed.
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/x";
  struct Case {
    std::string url;
    std::string text;      // what the player reads
    std::string original;  // a part of curl's text, in the log
    // Default settings unless a case names its own; only the slow case does.
    HttpClientSettings settings;
  };
  const std::vector<Case> cases = {
      {dead_url, "Запрос " + dead_url + ": нет соединения с сервером",
       "Couldn't connect to server"},
      {server_.url("/reset"),
       "Запрос " + server_.url("/reset") + ": соединение с сервером разорвано",
       "Connection reset by peer"},
      {silent.url(), "Запрос " + silent.url() + ": сервер закрыл соединение, ничего не ответив",
       "Empty reply from server"},
      {server_.url("/short"),
       "Чтение ответа " + server_.url("/short") +
           ": соединение с сервером разорвано до конца ответа",
       "transfer closed"},
      {server_.url("/slow"), "Запрос " + server_.url("/slow") + ": сервер не ответил вовремя",
       "timed out", impatient},
      {tls_url, "Запрос " + tls_url + ": не удалось установить защищённое соединение с сервером",
       "SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new client for each case, built from that case's settings.
    auto body = fetch_text(*client(c.settings), c.url);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), c.text);
    const std::string log = test::read_file(logs.path() / "launcher.log");
    // The log line starts with the INFO tag and the request URL, and the library's own text is
    // searched only after that point.
    const auto line = log.find("[INFO] http: " + c.url + ": ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(c.original, line), std::string::npos) << log;
  }
}

// The 5000-byte body is cut after 100 bytes. The head has already arrived, so the error belongs to
// the read phase.
TEST_F(HttpClientTest, ABodyCutShortIsAReadError) {
  server_.serve("/short", std::string(5000, 's'));
  server_.add_fault("/short", Fault::short_body(100));
  auto body = fetch_text(server_.url("/short"));
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error(), StartsWith("Чтение ответа " + server_.url("/short") + ": "));
}

// One byte every 100 ms makes the 40-byte body take about 4 s, which is past the 1500 ms total
// limit, so the transfer is cut while reading.
TEST_F(HttpClientTest, TotalLimitEndsATransferThatKeepsFlowingOnlyWithoutDownloadSettings) {
  // Limits are generous so a loaded machine still gets the head in time.
  const std::string body(40, 'd');
  server_.serve("/drip", body);
  HttpClientSettings general;
  general.total_limit = milliseconds(1500);
  server_.add_fault("/drip", Fault::drip(1, milliseconds(100)));
  auto limited = fetch_text(*client(general), server_.url("/drip"));
  ASSERT_FALSE(limited.has_value());
  EXPECT_THAT(limited.error(), StartsWith("Чтение ответа " + server_.url("/drip") + ": "));

  // The download settings have no total limit; a read limit longer than one
  // pause lets the same drip through.
  HttpClientSettings download;
  // The 3000 ms read limit is longer than each 100 ms pause, and there is no total limit, so the
  // drip finishes.
  download.read_limit = milliseconds(3000);
  server_.add_fault("/drip", Fault::drip(1, milliseconds(100)));
  auto unlimited = fetch_text(*client(download), server_.url("/drip"));
  ASSERT_TRUE(unlimited.has_value()) << unlimited.error();
  EXPECT_EQ(*unlimited, body);
}

TEST_F(HttpClientTest, ReadLimitCoversTheHeadAndEachPieceOfTheBody) {
  HttpClientSettings settings;
  // The same 500 ms limit applies to waiting for the head and to waiting for each piece of the
  // body.
  settings.read_limit = milliseconds(500);
  auto quick = client(settings);

  server_.serve("/slow-head", "late");
  server_.add_fault("/slow-head", Fault::delay(milliseconds(3000)));
  // A head delayed 3000 ms fails in the request phase, before any response exists.
  auto head = send_request(*quick, server_.url("/slow-head"));
  ASSERT_FALSE(head.has_value());
  EXPECT_THAT(head.error(), StartsWith("Запрос " + server_.url("/slow-head") + ": "));

  server_.serve("/stall", std::string(1000, 'x'));
  // Ten bytes arrive and then 3000 ms pass in silence, so the failure comes while reading.
  server_.add_fault("/stall", Fault::stall(10, milliseconds(3000)));
  auto stalled = fetch_text(*quick, server_.url("/stall"));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_THAT(stalled.error(), StartsWith("Чтение ответа " + server_.url("/stall") + ": "));
}

TEST_F(HttpClientTest, AReadLimitOfOneRequestReplacesTheClients) {
  HttpClientSettings settings;
  settings.read_limit = milliseconds(60'000);
  server_.serve("/stall", std::string(1000, 'x'));
  server_.add_fault("/stall", Fault::stall(10, milliseconds(60'000)));
  // The fourth argument is a per-request read limit of 1000 ms. It replaces the client's 60 s, so
  // the 60 s stall ends after one second.
  auto response = client(settings)->get(server_.url("/stall"), {}, {}, milliseconds(1000));
  ASSERT_TRUE(response.has_value()) << response.error();
  auto body = response->read_all();
  ASSERT_FALSE(body.has_value());
  // The text names the limit that actually applied: 1000 ms.
  EXPECT_EQ(body.error(), "сервер ничего не присылал 1000 мс");
}

// The body limit is passed to fetch_text. Exactly 100,000 bytes passes and a limit of 99,999
// fails, whether the length is announced or the body is streamed without one.
TEST_F(HttpClientTest, ABodyPastItsLimitIsRefusedAnnouncedOrNot) {
  const std::string text(100'000, 'b');
  server_.serve("/announced", text);
  server_.on_get("/chunked", [&text](const Request&) {
    Response response;
    // The stream returns slices of up to 4096 bytes from each offset, and an empty string ends the
    // body, so no length is known in advance.
    response.stream = [&text](std::uint64_t offset) {
      return offset < text.size() ? text.substr(offset, 4096) : std::string();
    };
    return response;
  });
  for (const std::string path : {"/announced", "/chunked"}) {
    SCOPED_TRACE(path);
    auto whole = fetch_text(*client(HttpClientSettings{}), server_.url(path), text.size());
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(*whole, text);
    auto refused = fetch_text(*client(HttpClientSettings{}), server_.url(path), text.size() - 1);
    ASSERT_FALSE(refused.has_value());
    // The text quotes the limit, 100,000 - 1 = 99,999, not the body size.
    EXPECT_EQ(refused.error(), "Чтение ответа " + server_.url(path) +
                                   ": ответ больше 99999 байт — намного больше любого настоящего");
  }
}

// Sleeping 1800 ms between reads is longer than the 1500 ms read limit, yet nothing times out, so
// only time spent waiting for data counts against the limit.
TEST_F(HttpClientTest, TimeBetweenReadsDoesNotCountAgainstTheReadLimit) {
  HttpClientSettings settings;
  settings.read_limit = milliseconds(1500);
  // 2 MiB + 17 bytes, with each chunk at most 2 MiB, means at least two pieces.
  std::string body(2 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  server_.serve("/big.bin", body);

  auto response = client(settings)->get(server_.url("/big.bin"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status(), 200);
  std::string received;
  int pieces = 0;
  for (;;) {
    // A download held at its gate: longer than the read limit.
    std::this_thread::sleep_for(milliseconds(1800));
    auto chunk = response->read_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error();
    if (chunk->empty()) break;
    EXPECT_LE(chunk->size(), 2u * 1024 * 1024);
    received.append(*chunk);
    ++pieces;
  }
  EXPECT_GE(pieces, 2);
  EXPECT_TRUE(received == body);
  // Once the end is reached, further reads keep returning an empty chunk rather than an error.
  auto after_end = response->read_chunk();
  ASSERT_TRUE(after_end.has_value());
  EXPECT_TRUE(after_end->empty());
}

// A body of `size` bytes that shows any byte out of place.
std::string patterned_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7919 % 251);
  return body;
}

TEST_F(HttpClientTest, ReadIntoFillsTheCallersBufferWithTheWholeBodyInOrder) {
  // Destinations smaller than, near, and larger than the library's pieces;
  // the download settings' pieces are 256 KiB.
  const std::string body = patterned_body(3 * 1024 * 1024 + 4097);
  server_.serve("/body.bin", body);
  // The capacities cover a single byte, an uneven small size, exactly the 256 KiB download piece,
  // 1 MiB, and more than the whole 3 MiB + 4097-byte body.
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{4093}, std::size_t{256 * 1024},
                                     std::size_t{1024 * 1024}, std::size_t{4 * 1024 * 1024}}) {
    for (const bool large_pieces : {false, true}) {
      auto response = client_with_pieces(large_pieces)->get(server_.url("/body.bin"));
      ASSERT_TRUE(response.has_value()) << response.error();
      std::string destination(capacity, '\0');
      std::string received;
      for (;;) {
        auto got = response->read_into(destination);
        ASSERT_TRUE(got.has_value()) << got.error();
        // A count of zero means the body has ended; an error is reported separately.
        if (*got == 0) break;
        ASSERT_LE(*got, capacity);
        received.append(destination.data(), *got);
      }
      EXPECT_TRUE(received == body) << capacity << (large_pieces ? " large" : " small");
      auto after_end = response->read_into(destination);
      ASSERT_TRUE(after_end.has_value());
      EXPECT_EQ(*after_end, 0u);
    }
  }
}

// Even turns use read_into with a 1000-byte buffer and odd turns use read_chunk. Bytes one method
// has buffered must be handed out by the other, with none lost or repeated.
TEST_F(HttpClientTest, ReadIntoAndReadChunkTakeTurnsWithoutLosingBytes) {
  const std::string body = patterned_body(2 * 1024 * 1024 + 333);
  server_.serve("/mixed.bin", body);
  auto response = client()->get(server_.url("/mixed.bin"));
  ASSERT_TRUE(response.has_value()) << response.error();
  std::string received;
  std::string destination(1000, '\0');
  for (int turn = 0;; ++turn) {
    if (turn % 2 == 0) {
      auto got = response->read_into(destination);
      ASSERT_TRUE(got.has_value()) << got.error();
      if (*got == 0) break;
      received.append(destination.data(), *got);
    } else {
      auto chunk = response->read_chunk();
      ASSERT_TRUE(chunk.has_value()) << chunk.error();
      if (chunk->empty()) break;
      received.append(*chunk);
    }
  }
  EXPECT_TRUE(received == body);
}

TEST_F(HttpClientTest, ReadToHandsTheWholeBodyToTheSinkInOrder) {
  const std::string body = patterned_body(3 * 1024 * 1024 + 77);
  server_.serve("/sink.bin", body);
  for (const bool large_pieces : {false, true}) {
    auto response = client_with_pieces(large_pieces)->get(server_.url("/sink.bin"));
    ASSERT_TRUE(response.has_value()) << response.error();
    std::string received;
    // An empty Status means the sink accepted the piece.
    const HttpResponse::BodySink sink = [&received](std::string_view piece) -> Status {
      received.append(piece);
      return {};
    };
    // The first bytes through the caller's buffer, the rest through the sink.
    std::string first(1000, '\0');
    // Bytes still buffered after read_into must go to the sink first.
    auto got = response->read_into(first);
    ASSERT_TRUE(got.has_value()) << got.error();
    received.append(first.data(), *got);
    for (;;) {
      const std::size_t before = received.size();
      auto handed = response->read_to(sink);
      ASSERT_TRUE(handed.has_value()) << handed.error();
      // read_to returns how many bytes it handed to the sink in this call, and 0 once the body is
      // done.
      EXPECT_EQ(*handed, received.size() - before);
      if (*handed == 0) break;
    }
    EXPECT_TRUE(received == body) << (large_pieces ? "large" : "small");
  }
}

// The sink fails on its first piece. Its text comes back unchanged, it is not called again, and
// the response stays failed afterwards.
TEST_F(HttpClientTest, ASinkThatFailsEndsTheTransferWithItsError) {
  server_.serve("/refused.bin", patterned_body(2 * 1024 * 1024));
  auto response = client()->get(server_.url("/refused.bin"));
  ASSERT_TRUE(response.has_value()) << response.error();
  std::size_t calls = 0;
  auto handed = response->read_to([&calls](std::string_view) -> Status {
    ++calls;
    return fail("диск заполнен");
  });
  ASSERT_FALSE(handed.has_value());
  EXPECT_EQ(handed.error(), "диск заполнен");
  EXPECT_EQ(calls, 1u);
  // The transfer is over: nothing more comes.
  auto after = response->read_to([](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(after.has_value());
  EXPECT_FALSE(after.error().empty());
}

// An empty destination is an error rather than a count of 0, since 0 would read as the end of the
// body.
TEST_F(HttpClientTest, ReadIntoReportsABodyCutShortAndRefusesAnEmptyDestination) {
  server_.serve("/cut", std::string(50'000, 'c'));
  server_.add_fault("/cut", Fault::short_body(1000));
  auto response = client()->get(server_.url("/cut"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_FALSE(response->read_into({}).has_value());
  std::string destination(64 * 1024, '\0');
  std::size_t total = 0;
  for (;;) {
    auto got = response->read_into(destination);
    if (!got) break;
    // After 1000 of the announced 50,000 bytes the cut shows up as an error, never as a clean end.
    ASSERT_NE(*got, 0u) << "the end of a body cut short must not read as its end";
    total += *got;
  }
  EXPECT_EQ(total, 1000u);
}

// The odd size, 300,001 bytes, and the empty body both come back exactly.
TEST_F(HttpClientTest, ReadAllTakesWholeAndEmptyBodiesAndRefusesOnesCutShort) {
  const std::string body = patterned_body(300'001);
  server_.serve("/sized", body);
  server_.serve("/empty", "");
  auto sized = fetch_text(server_.url("/sized"));
  ASSERT_TRUE(sized.has_value()) << sized.error();
  EXPECT_TRUE(*sized == body);
  auto empty = fetch_text(server_.url("/empty"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, "");
  // An announced length the body does not reach is a read error, not a
  // body padded to that length.
  server_.add_fault("/sized", Fault::short_body(10));
  EXPECT_FALSE(fetch_text(server_.url("/sized")).has_value());
}

TEST_F(HttpClientTest, RequestHeadersAreSentAndAnInterruptEndsAWait) {
  server_.serve("/file", "0123456789");
  // The Range header reaches the server, which answers 206 with bytes 2 to 4 of the ten.
  auto ranged = client()->get(server_.url("/file"), {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(ranged.has_value()) << ranged.error();
  EXPECT_EQ(ranged->status(), 206);
  EXPECT_EQ(ranged->header("Content-Range"), "bytes 2-4/10");
  auto part = ranged->read_all();
  ASSERT_TRUE(part.has_value()) << part.error();
  EXPECT_EQ(*part, "234");

  server_.serve("/hang", std::string(100, 'h'));
  server_.add_fault("/hang", Fault::stall(1, milliseconds(5000)));
  std::atomic<bool> stop{false};
  // The third argument is an interrupt check. The stall lasts 5 s after the first byte, and the
  // other thread sets stop after 50 ms, which ends read_all's wait with an error.
  auto response = client()->get(server_.url("/hang"), {}, [&stop] { return stop.load(); });
  ASSERT_TRUE(response.has_value()) << response.error();
  std::thread canceller([&stop] {
    std::this_thread::sleep_for(milliseconds(50));
    stop = true;
  });
  auto rest = response->read_all();
  canceller.join();
  EXPECT_FALSE(rest.has_value());
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  server_.serve("/n", "n");
  auto shared = client();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads making 25 requests each, all through one client: the server must count 100
  // requests and every body must be "n".
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto body = fetch_text(*shared, server_.url("/n"));
        if (!body || *body != "n") ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.count("/n"), 100u);
}

// Eight threads call http_client() at once and all must receive the same instance.
TEST(HttpClientSlots, EveryCallerGetsTheSameClient) {
  std::vector<std::shared_ptr<const HttpClient>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      auto client = http_client();
      if (client) seen[i] = *client;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& client : seen) {
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client, seen.front());
  }
  // The general client's defaults are a 60 s total limit and a 900 s read limit.
  EXPECT_EQ(seen.front()->settings().total_limit, std::chrono::seconds(60));
  EXPECT_EQ(seen.front()->settings().read_limit, std::chrono::seconds(900));

  // The download client is a separate instance, is the same on every call, and has no total limit.
  auto download = download_http_client();
  ASSERT_TRUE(download.has_value()) << download.error();
  EXPECT_NE(*download, seen.front());
  EXPECT_EQ(*download, *download_http_client());
  EXPECT_EQ((*download)->settings().total_limit, std::nullopt);
  // A download that receives nothing for this long is given up and retried.
  EXPECT_EQ((*download)->settings().read_limit, std::chrono::seconds(30));
  EXPECT_EQ((*download)->settings().user_agent, "tolm-project-desktop");
}

// The result is the code followed by its standard phrase, and an unknown code gets the placeholder
// text.
TEST(HttpStatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(format_http_status(200), "200 OK");
  EXPECT_EQ(format_http_status(206), "206 Partial Content");
  EXPECT_EQ(format_http_status(404), "404 Not Found");
  EXPECT_EQ(format_http_status(416), "416 Range Not Satisfiable");
  EXPECT_EQ(format_http_status(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tolm::files
