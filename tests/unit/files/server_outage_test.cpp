// A content server out of reach when a check begins: the listing and the
// manifest wait for it as the downloads do, the page told, and the check
// ends with a Russian text naming the server when it never comes.
#include "files/server_outage.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "download_fixtures.hpp"
#include "files/bucket_listing.hpp"
#include "files/client_files_sync.hpp"
#include "files/client_manifest.hpp"
#include "support/content_server.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Sleeps cost no time. Once the check has slept `after` in all, `come_up`
// runs; no sleep ends while it runs, so no request of the check meets a
// server half made.
class ServerComesUpClock final : public base::Clock {
 public:
  // Holds `after` as the total sleep that must pass before `come_up` runs; `come_up` runs at most
  // once, from inside the sleep that first reaches that total.
  ServerComesUpClock(duration after, std::function<void()> come_up)
      : after_(after), come_up_(std::move(come_up)) {}

  steady_time now() const override { return inner_.now(); }
  system_time system_now() const override { return inner_.system_now(); }
  // Sleeps on the manual clock, which only counts time. The answer is true whatever `inner_`
  // returns or `stop` says.
  bool sleep_for(duration d, const std::function<bool()>& stop = {}) override {
    inner_.sleep_for(d, stop);
    std::lock_guard lock(mutex_);
    // With `after` at 10 s, the first sleep that brings the total to 10 s or more starts the
    // server. `up_` keeps later sleeps from starting it again.
    if (!up_ && inner_.slept() >= after_) {
      up_ = true;
      come_up_();
    }
    return true;
  }
  duration slept() const { return inner_.slept(); }

 private:
  base::ManualClock inner_;
  const duration after_;
  const std::function<void()> come_up_;
  // Guards `up_`, and is held while `come_up_` runs, so a sleep on another thread cannot end until
  // the server is complete.
  std::mutex mutex_;
  bool up_ = false;
};

class ServerOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::init_log(dir_ / "logs");
    fs::create_directories(game_);
  }

  // Keeps only the outage notices the check sent, in the order they were sent.
  std::vector<std::string> outage_texts() const {
    std::vector<std::string> out;
    for (const auto& text : channel_->texts()) {
      if (text.starts_with("Нет связи")) out.push_back(text);
    }
    return out;
  }
  // A text beginning with "Запрос" would mean a raw request failure reached the page instead of
  // the outage notice.
  void expect_no_raw_request_text() const {
    for (const auto& text : channel_->texts()) EXPECT_FALSE(text.starts_with("Запрос")) << text;
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir_;
  // Declared after `dir_`, so the temporary folder exists before the cache is pointed into it;
  // members are built in declaration order.
  test::ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_ / "cache").c_str()};
  fs::path game_ = dir_ / "game";
  // Nothing listens on this port at the start. The first test later starts its server on the same
  // port, so `url_` stays valid.
  const int port_ = test::closed_port();
  const std::string url_ = fmt::format("http://127.0.0.1:{}/client", port_);
  std::shared_ptr<test::RecordingChannel> channel_ = std::make_shared<test::RecordingChannel>();
  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
};

TEST_F(ServerOutageTest, AServerThatComesUpTenSecondsLaterIsWaitedFor) {
  std::optional<test::ContentServer> server;
  ServerComesUpClock clock(seconds(10), [&] {
    server.emplace(1000, port_);
    server->put("a.txt", "alpha\n");
    server->put("data/b.bin", "bravo");
  });
  const auto reporter = new_progress_reporter(channel_, clock);
  const DownloadOptions options{&clock};

  // The outer result fails on an error; its value is true when the check changed files.
  auto result = sync_client_files(game_, url_, control_, reporter, false, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  ASSERT_TRUE(server);
  EXPECT_EQ(test::file_bytes(game_ / "a.txt"), "alpha\n");
  EXPECT_EQ(test::file_bytes(game_ / "data/b.bin"), "bravo");
  const auto waits = outage_texts();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), "Нет связи с сервером, повтор через 1 с");
  expect_no_raw_request_text();
  // The check slept through the whole outage and then went on, well before the limit at which it
  // would give up.
  EXPECT_GE(clock.slept(), seconds(10));
  EXPECT_LT(clock.slept(), options.outage_limit);
  EXPECT_EQ(channel_->texts().back(), "Обновление клиента завершено");
}

TEST_F(ServerOutageTest, AServerThatNeverComesEndsTheCheckWithATextNamingIt) {
  base::ManualClock clock;
  const auto reporter = new_progress_reporter(channel_, clock);
  const DownloadOptions options{&clock};

  auto result = sync_client_files(game_, url_, control_, reporter, false, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("Не удалось получить список файлов: нет связи с сервером "
                                        "http://127.0.0.1:{}",
                                        port_));
  const auto waits = outage_texts();
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], "Нет связи с сервером, повтор через 1 с");
  expect_no_raw_request_text();
  // At least half the outage limit passes in retries before the check gives up, on the manual
  // clock at no real cost.
  EXPECT_GE(clock.slept(), options.outage_limit / 2);
  // The manifest, read beside the listing, ends the same way.
  ServerOutage outage(options, control_, channel_);
  auto manifest = load_client_manifest(url_, &outage);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(),
            fmt::format("Не удалось загрузить манифест клиента (client.manifest.json): нет связи с "
                        "сервером http://127.0.0.1:{}",
                        port_));
}

TEST_F(ServerOutageTest, ACancelEndsTheWaitAsACancel) {
  base::ManualClock clock;
  ServerOutage outage(DownloadOptions{&clock}, control_, channel_);
  // The cancel comes before any request. The wait must end as a cancel, not as an outage, without
  // any sleep reaching the limit.
  control_->cancel();
  auto listing = load_bucket_listing(url_, kMaxListingPages, &outage);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().is_cancelled());
}

}  // namespace
}  // namespace tolm::files
