// A content server that misbehaves on purpose: bodies without end or longer
// than declared, a probe answered with the whole file, files missing, names
// and sizes the file system refuses, endless listings, answers larger than
// any real one and stalls. None of them may fill the disk or the memory, or
// hold a download for long; what no retry mends fails at once.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "download_fixtures.hpp"
#include "files/bucket_listing.hpp"
#include "files/client_files_sync.hpp"
#include "files/client_manifest.hpp"
#include "files/content_url.hpp"
#include "files/download_engine.hpp"
#include "files/download_state.hpp"
#include "files/progress.hpp"
#include "support/content_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::ContentServer;
using Hostile = ContentServer::Hostile;

constexpr std::uint64_t kMiB = 1'048'576;
// Far more than any case here may take from the server; a run past it is
// stopped, so a fault shows as a failed test instead of a full disk or memory.
constexpr std::uint64_t kRunaway = 64 * kMiB;

// Cancels `control` once the server has sent more than kRunaway bytes of the
// file, or after a minute; tells whether it had to.
class Watchdog {
 public:
  Watchdog(const ContentServer& server, std::string key, std::shared_ptr<RunControl> control)
      : thread_([this, &server, key = std::move(key), control = std::move(control)] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          while (!done_) {
            if (server.sent_for(key) > kRunaway || std::chrono::steady_clock::now() > deadline) {
              fired_ = true;
              control->cancel();
              return;
            }
            std::this_thread::sleep_for(milliseconds(5));
          }
        }) {}
  ~Watchdog() { stop(); }
  bool stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override { base::init_log(dir_ / "logs"); }

  std::string url(const std::string& key) const { return client_file_url(server_.url(), key); }

  // One download of `key` as the repair makes it, stopped by the watchdog if
  // it runs away.
  DownloadResult fetch(const std::string& key, std::optional<std::uint64_t> declared,
                       const fs::path& target) {
    DownloadOptions options = options_;
    options.key = key;
    options.declared_size = declared;
    Watchdog watchdog(server_, key, control_);
    auto result = run_download(url(key), target, control_, {}, options);
    EXPECT_FALSE(watchdog.stop()) << "the download ran away";
    return result;
  }
  std::vector<std::string> log(std::string_view level) const {
    return test::log_messages(dir_ / "logs", level);
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir_;
  fs::path target_ = dir_ / "a.bin.download";
  ContentServer server_;
  base::ManualClock clock_;
  DownloadOptions options_{&clock_};
  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
};

TEST_F(HostileServerTest, ADownloadStopsAtTheFirstBytePastTheDeclaredSize) {
  struct Case {
    std::string name;
    std::uint64_t size;
    Hostile hostile;
    std::size_t extra;
    std::string error;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"endless", 1000, Hostile::endless_body, 0,
       "Файл 'data/a.bin': сервер прислал больше данных, чем заявлено (1000 байт)", 2},
      {"one byte more", 1000, Hostile::longer_body, 1,
       "Файл 'data/a.bin': сервер отдаёт 1001 байт вместо заявленных 1000", 1},
      {"segmented, a megabyte more", 9 * kMiB, Hostile::longer_body, kMiB,
       fmt::format("Файл 'data/a.bin': сервер отдаёт {} байт вместо заявленных {}", 10 * kMiB,
                   9 * kMiB),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.put("data/a.bin", test::random_bytes(c.size));
    server_.play("data/a.bin", c.hostile, c.extra);
    server_.server().clear_requests();
    const auto result = fetch("data/a.bin", c.size, target_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, c.error);
    EXPECT_EQ(result.error().disk_fault, DiskFault::none);
    // Not retried, and nothing of it is left.
    EXPECT_EQ(server_.requests_for("data/a.bin"), c.requests);
    EXPECT_EQ(clock_.slept(), milliseconds(0));
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_FALSE(fs::exists(partial_state_path(target_)));
  }
}

TEST_F(HostileServerTest, AServerSizeWithinTheDeclaredOneIsFetched) {
  // The declared size is a ceiling: the whole body of a file that is as long
  // as declared passes, in both modes.
  for (const std::uint64_t size : {std::uint64_t{1000}, 9 * kMiB}) {
    const std::string body = test::random_bytes(size, size);
    server_.put("data/a.bin", body);
    const auto result = fetch("data/a.bin", size, target_);
    ASSERT_TRUE(result) << result.error().error;
    EXPECT_EQ(test::file_bytes(target_), body);
  }
}

TEST_F(HostileServerTest, AProbeAnsweredWithTheWholeFileIsNotReadWhole) {
  const std::string body = test::random_bytes(1000);
  server_.put("data/a.bin", body);
  server_.play("data/a.bin", Hostile::probe_whole);
  Watchdog watchdog(server_, "data/a.bin", control_);
  const auto total = probe_download(url("data/a.bin"), cancel_interrupt(control_));
  EXPECT_FALSE(watchdog.stop()) << "the probe read on";
  EXPECT_EQ(total, 1000u);
  // What a socket and a receive buffer hold, not the file over and over.
  EXPECT_LT(server_.sent_for("data/a.bin"), 16 * kMiB);

  // The download itself goes on as usual.
  const auto result = fetch("data/a.bin", body.size(), target_);
  ASSERT_TRUE(result) << result.error().error;
  EXPECT_EQ(test::file_bytes(target_), body);
}

TEST_F(HostileServerTest, FailuresNoRetryMendsEndTheDownloadAtOnce) {
  struct Case {
    std::string name;
    std::string key;
    std::string content_range;  // of the probe's answer; "" serves the file
    std::string error_tail;
    std::string location = {};  // when set, every request is sent there with a 302
  };
  const std::string long_name(250, 'n');
  const std::vector<Case> cases = {
      {"missing", "data/gone.bin", "", "нет на сервере (HTTP 404 Not Found)"},
      // The name fits; with ".download" appended it does not.
      {"name too long", long_name, "", "имя слишком длинное для файловой системы"},
      {"size past off_t", "big.bin", "bytes 0-0/9223372036854775808",
       "9223372036854775808 байт — больше, чем допускает файловая система"},
      {"largest size", "huge.bin", "bytes 0-0/18446744073709551615",
       "18446744073709551615 байт — больше, чем допускает файловая система"},
      {"redirect to a local file", "f.bin", "",
       "переадресация на file:///etc/passwd отклонена: загрузка возможна только по http и https",
       "file:///etc/passwd"},
      {"redirect to another protocol", "g.bin", "",
       "переадресация на gopher://127.0.0.1/g.bin отклонена: загрузка возможна только по http "
       "и https",
       "gopher://127.0.0.1/g.bin"},
      {"redirects without end", "h.bin", "",
       "переадресация отклонена: сервер перенаправляет запрос больше 10 раз подряд",
       "/client/h.bin"},
  };
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.server().clear_requests();
    if (c.name == "missing") {
      server_.put(c.key, "gone");
      server_.play(c.key, Hostile::missing);
    } else if (!c.location.empty()) {
      server_.server().on_get(ContentServer::file_path(c.key), [&c](const test::Request&) {
        return test::Response{302, "moved", {{"Location", c.location}}};
      });
    } else if (c.content_range.empty()) {
      server_.put(c.key, "some bytes");
    } else {
      server_.server().on_get(ContentServer::file_path(c.key), [&c](const test::Request&) {
        test::Response response{206, "x", {}};
        response.headers["Content-Range"] = c.content_range;
        return response;
      });
    }
    const fs::path target = dir_ / (c.key.substr(c.key.rfind('/') + 1) + ".download");
    const auto slept = clock_.slept();
    const auto result = fetch(c.key, std::nullopt, target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, fmt::format("Файл '{}': {}", c.key, c.error_tail));
    EXPECT_EQ(clock_.slept(), slept);  // no pause: no second attempt
    std::error_code error;
    EXPECT_FALSE(fs::exists(target, error));
    EXPECT_EQ(log("WARN").size(), ++warnings);  // one line, no attempts counted
  }
}

// The check as a whole: a redirect the client refuses is no lost
// connection, so the page is never told to wait for the server.
TEST_F(HostileServerTest, TheCheckEndsAtOnceOnARedirectTheClientRefuses) {
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  server_.put("a.txt", "alpha");
  server_.put("f.bin", "a file the server sends elsewhere");
  server_.server().on_get(ContentServer::file_path("f.bin"), [](const test::Request&) {
    return test::Response{302, "moved", {{"Location", "file:///etc/passwd"}}};
  });
  auto channel = std::make_shared<test::RecordingChannel>();
  const auto reporter = new_progress_reporter(channel, clock_);

  auto result = sync_client_files(game, server_.url(), control_, reporter, false, options_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Файл 'f.bin': переадресация на file:///etc/passwd отклонена: загрузка возможна только "
            "по http и https");
  for (const auto& text : channel->texts()) EXPECT_FALSE(text.starts_with("Нет связи")) << text;
  EXPECT_EQ(clock_.slept(), base::Clock::duration{});  // no pause, no second attempt
  EXPECT_EQ(server_.requests_for("f.bin"), 1u);
  EXPECT_FALSE(fs::exists(game / "f.bin.download"));
}

TEST_F(HostileServerTest, AStalledTransferIsRetriedOnANewConnection) {
  const std::string body = test::random_bytes(300'000);
  server_.put("data/a.bin", body);
  server_.stall("data/a.bin", 100'000);
  options_.stall_limit = milliseconds(2000);
  const auto result = fetch("data/a.bin", body.size(), target_);
  ASSERT_TRUE(result) << result.error().error;
  EXPECT_EQ(test::file_bytes(target_), body);
  const auto warned = log("WARN");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "download: попытка 1/5 не удалась (" + url("data/a.bin") +
                           "): Получение данных: сервер ничего не присылал 2000 мс");
  // Probe and body, twice; the second body resumes where the first stalled.
  EXPECT_EQ(server_.server().requests().size(), 4u);
}

TEST_F(HostileServerTest, AListingWithoutEndStopsAtItsPageLimit) {
  server_.endless_markers();
  const auto listing = load_bucket_listing(server_.url(), 40);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(),
            fmt::format("Разбор листинга S3 ({}/?marker=page/39): сервер не закончил листинг "
                        "за 40 страниц — у настоящего хранилища их не бывает столько",
                        server_.url()));
  EXPECT_EQ(server_.server().count("/client/"), 40u);
}

TEST_F(HostileServerTest, AnswersLargerThanAnyRealOneAreRefused) {
  struct Case {
    bool manifest;
    bool announced;
  };
  for (const Case c :
       {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("manifest {}, announced {}", c.manifest, c.announced));
    ContentServer server;
    if (c.manifest) {
      server.oversized_manifest(kManifestLimit + 1, c.announced);
      const auto manifest = load_client_manifest(server.url());
      ASSERT_FALSE(manifest);
      EXPECT_EQ(manifest.error(),
                fmt::format("Не удалось загрузить манифест клиента (client.manifest.json): "
                            "Чтение ответа {}: ответ больше 64 МиБ — намного больше любого "
                            "настоящего",
                            manifest_url(server.url())));
    } else {
      server.oversized_listing(kListingPageLimit + 1, c.announced);
      const auto listing = load_bucket_listing(server.url());
      ASSERT_FALSE(listing);
      EXPECT_EQ(listing.error(),
                fmt::format("Чтение ответа {}/: ответ больше 8 МиБ — намного больше любого "
                            "настоящего",
                            server.url()));
    }
  }
}

TEST_F(HostileServerTest, TheCheckNamesTheFileWhoseServerSendsWithoutEnd) {
  const fs::path game = dir_ / "game";
  fs::create_directories(game);
  test::ScopedEnv cache_home{"XDG_CACHE_HOME", (dir_ / "cache").c_str()};
  server_.put("a.txt", "alpha\n");
  server_.put("data/x.bin", test::random_bytes(5000));
  server_.play("data/x.bin", Hostile::endless_body);
  auto channel = std::make_shared<test::RecordingChannel>();
  const ProgressReporter reporter = new_progress_reporter(channel, clock_);
  Watchdog watchdog(server_, "data/x.bin", control_);
  const auto result = sync_client_files(game, server_.url(), control_, reporter, false, options_);
  EXPECT_FALSE(watchdog.stop());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Файл 'data/x.bin': сервер прислал больше данных, чем заявлено (5000 байт)");
  EXPECT_FALSE(fs::exists(game / "data/x.bin"));
  EXPECT_FALSE(fs::exists(game / "data/x.bin.download"));
}

TEST(ContentServerTest, StopsWhileARequestIsBeingAnswered) {
  // The server's threads read the file map while they answer; it must
  // outlive them. This answer is held until the server stops, and is made
  // from the map after that.
  test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  auto server = std::make_unique<ContentServer>();
  server->put("a.bin", "alpha");
  server->server().add_fault("/client/", test::Fault::delay(std::chrono::minutes(10)));
  const std::string url = server->url();
  std::thread reader([url] { (void)load_bucket_listing(url); });
  while (server->server().count("/client/") == 0) std::this_thread::sleep_for(milliseconds(1));
  server.reset();
  reader.join();
}

}  // namespace
}  // namespace tolm::files
