// The repair stage over loopback HTTP: files fetched at once in queue order,
// pause and cancel across them, the error of the first failing file, the one
// request of a small file, resumed bytes in the progress, the pause and stall
// messages and a server that goes away.
#include "files/queued_repair.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "download_fixtures.hpp"
#include "files/client_files_sync.hpp"
#include "files/download_state.hpp"
#include "files/verified_cache.hpp"
#include "support/content_server.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::Fault;

constexpr std::uint64_t kMiB = 1'048'576;

// Waits up to `limit` for `done`, looking every 5 ms.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::uint64_t length_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

class ConcurrentRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::init_log(dir_ / "logs");
    fs::create_directories(game_);
  }

  // A file of the queue, served from "/client/<key>" (answered by the test's
  // own handler when `served` is false), checked by its listed size.
  void add(const std::string& key, const std::string& body, bool served = true) {
    listing_.insert_or_assign(key, {key, body.size()});
    queue_[key] = {key, fmt::format("size:{}", body.size())};
    bytes_ += body.size();
    bodies_[key] = body;
    if (served) server_.serve(path(key), body);
  }
  static std::string path(const std::string& key) { return "/client/" + key; }

  Status repair() {
    const RepairJob job{queue_,   bytes_,   game_,     url_,     gver_,     cache_,  deferred_,
                        pending_, listing_, manifest_, control_, reporter_, options_};
    return repair_queued_files(job);
  }

  std::vector<std::string> download_texts() const {
    std::vector<std::string> out;
    for (const auto& message : channel_->messages()) {
      if (message.text.starts_with("Загрузка ") && !message.percent) out.push_back(message.text);
    }
    return out;
  }
  std::vector<std::string> queue_texts() const {
    std::vector<std::string> out;
    for (const auto& [lookup, queued] : queue_) out.push_back("Загрузка " + queued.remote_key);
    return out;
  }
  void expect_all_in_place() {
    for (const auto& [key, body] : bodies_) {
      EXPECT_EQ(test::file_bytes(game_ / key), body) << key;
      EXPECT_EQ(cache_.at(key), fmt::format("size:{}", body.size())) << key;
    }
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir_;
  fs::path game_ = dir_ / "game";
  fs::path gver_ = game_ / ".gver";
  test::LoopbackServer server_;
  std::string url_ = server_.url("/client");
  ListingMap listing_;
  DownloadQueue queue_;
  const ManifestMap manifest_;
  const std::set<std::string, std::less<>> deferred_;
  VerifiedFilesCache cache_;
  VerifiedFilesCache pending_;
  std::map<std::string, std::string> bodies_;
  std::uint64_t bytes_ = 0;
  std::shared_ptr<test::RecordingChannel> channel_ = std::make_shared<test::RecordingChannel>();
  test::StepClock clock_;  // every throttled message passes; pauses cost nothing
  ProgressReporter reporter_ = new_progress_reporter(channel_, clock_);
  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
  DownloadOptions options_{&clock_};
};

TEST_F(ConcurrentRepairTest, EightFilesArriveAtOnceBegunInQueueOrder) {
  // The first requests are held until eight are open at once (or 10 s pass).
  std::mutex mutex;
  std::condition_variable changed;
  int open = 0;
  int most = 0;
  bool released = false;
  for (int i = 0; i < 12; ++i) {
    const std::string key = fmt::format("f{:02}.bin", i);
    add(key, test::random_bytes(64 * 1024, i), false);
    server_.on_get(path(key), [&, body = bodies_[key]](const test::Request& request) {
      std::unique_lock lock(mutex);
      most = std::max(most, ++open);
      if (open >= 8) released = true;
      changed.notify_all();
      if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; })) {
        released = true;
      }
      --open;
      return test::range_answer(body, request);
    });
  }

  auto result = repair();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(most, 8);
  expect_all_in_place();
  EXPECT_EQ(download_texts(), queue_texts());
  float last = 50.0f;
  std::optional<std::string> detail;
  for (const auto& message : channel_->messages()) {
    if (!message.percent) continue;
    EXPECT_GE(*message.percent, last) << message.text;
    last = *message.percent;
    detail = message.detail;
  }
  EXPECT_EQ(last, 99.0f);
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->starts_with("768 KB / 768 KB · ")) << *detail;
}

TEST_F(ConcurrentRepairTest, PauseHoldsEveryFileAndCancelKeepsEachForItsResume) {
  // Eight files trickle at about 320 KiB/s each.
  for (int i = 0; i < 8; ++i) {
    const std::string key = fmt::format("f{}.bin", i);
    add(key, test::random_bytes(4 * kMiB, 20 + i));
    server_.add_fault(path(key), Fault::drip(16'384, milliseconds(50)));
  }
  auto partial = [this](int i) { return partial_download_path(game_ / fmt::format("f{}.bin", i)); };
  auto sizes = [&] {
    std::vector<std::uint64_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(length_of(partial(i)));
    return out;
  };
  options_.clock = &base::real_clock();
  auto run = std::async(std::launch::async, [this] { return repair(); });
  const bool all_under_way = eventually([&] {
    const auto now = sizes();
    return std::all_of(now.begin(), now.end(), [](std::uint64_t size) { return size > 0; });
  });
  if (!all_under_way) control_->cancel();
  ASSERT_TRUE(all_under_way);

  control_->pause();
  // The page is told of the pause, not of a time left.
  EXPECT_TRUE(channel_->wait_for(
      [](const test::SentProgress& message) {
        return message.detail && message.detail->ends_with(" · 0 B/s · пауза");
      },
      std::chrono::seconds(60)));
  std::this_thread::sleep_for(milliseconds(300));  // a piece past its gate lands
  const auto held = sizes();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(sizes(), held);

  control_->cancel();
  auto cancelled = run.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  std::vector<std::uint64_t> kept;
  for (int i = 0; i < 8; ++i) {
    const auto state = load_partial_state(partial(i));
    ASSERT_TRUE(state) << i;
    EXPECT_EQ(state->total, 4 * kMiB);
    ASSERT_EQ(state->done.size(), 1u);
    EXPECT_GT(state->done[0], 0u);
    kept.push_back(state->done[0]);
  }

  // The next run asks each file only for what it lacks.
  control_ = std::make_shared<RunControl>();
  options_.clock = &clock_;
  server_.clear_faults();
  server_.clear_requests();
  auto resumed = repair();
  ASSERT_TRUE(resumed) << resumed.error();
  expect_all_in_place();
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> ranges;
    for (const auto& request : server_.requests()) {
      if (request.path == path(fmt::format("f{}.bin", i)) && request.header("Range") != "bytes=0-0")
        ranges.push_back(request.header("Range"));
    }
    EXPECT_EQ(ranges, std::vector<std::string>{fmt::format("bytes={}-", kept[i])}) << i;
  }
}

TEST_F(ConcurrentRepairTest, TheFirstFailingFileInQueueOrderIsReported) {
  // a.bin fails only once b.bin, queued after it, has failed all its attempts
  // (a server error, which a retry may mend); b.bin fails only once c.bin is
  // on its way, so c.bin is in flight when the first failure is known.
  std::atomic<int> b_requests{0};
  add("a.bin", "alpha", false);
  add("b.bin", "bravo", false);
  add("c.bin", "charlie");
  const auto c_asked = [&] {
    const auto requests = server_.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& request) { return request.path == path("c.bin"); });
  };
  server_.on_get(path("a.bin"), [&](const test::Request&) {
    eventually([&] { return b_requests.load() >= 5 && c_asked(); }, std::chrono::seconds(20));
    return test::Response{503, "busy"};
  });
  server_.on_get(path("b.bin"), [&](const test::Request&) {
    eventually(c_asked, std::chrono::seconds(20));
    ++b_requests;
    return test::Response{503, "busy"};
  });

  auto result = repair();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("{}/a.bin: не удалось скачать после 5 попыток: HTTP 503 "
                                        "Service Unavailable",
                                        url_));
  EXPECT_GE(b_requests.load(), 5);
  EXPECT_EQ(test::file_bytes(game_ / "c.bin"), "charlie");  // in flight: finished
  EXPECT_EQ(cache_.at("c.bin"), "size:7");
}

TEST_F(ConcurrentRepairTest, ASmallFileOfKnownSizeCostsOneRequest) {
  add("small.bin", test::random_bytes(100'000, 3));
  add("plain.bin", test::random_bytes(50'000, 4));
  server_.add_fault(path("plain.bin"), Fault::ignore_range());  // 200 with the whole body
  add("big.bin", test::random_bytes(9 * kMiB, 5));

  auto result = repair();
  ASSERT_TRUE(result) << result.error();
  expect_all_in_place();
  std::map<std::string, std::vector<std::string>> ranges;
  for (const auto& request : server_.requests()) {
    ranges[request.path].push_back(request.header("Range"));
  }
  EXPECT_EQ(ranges[path("small.bin")], std::vector<std::string>{"bytes=0-"});
  EXPECT_EQ(ranges[path("plain.bin")], std::vector<std::string>{"bytes=0-"});
  // A large file is still probed before its segments.
  ASSERT_FALSE(ranges[path("big.bin")].empty());
  EXPECT_EQ(ranges[path("big.bin")].front(), "bytes=0-0");
  EXPECT_EQ(ranges[path("big.bin")].size(), 1u + make_segment_plan(9 * kMiB).count);
}

TEST_F(ConcurrentRepairTest, BytesOnDiskFromAnEarlierRunCountAsDone) {
  const std::string body = test::random_bytes(4 * kMiB, 6);
  add("big.bin", body);
  const fs::path partial = partial_download_path(game_ / "big.bin");
  test::write_file(partial, body.substr(0, 3 * kMiB));
  save_partial_state(partial, PartialState{4 * kMiB, {3 * kMiB}});

  auto result = repair();
  ASSERT_TRUE(result) << result.error();
  expect_all_in_place();
  std::optional<test::SentProgress> first;
  for (const auto& message : channel_->messages()) {
    if (message.detail) {
      first = message;
      break;
    }
  }
  ASSERT_TRUE(first);
  EXPECT_GE(*first->percent, 87.5f);
  EXPECT_TRUE(first->detail->starts_with("3 MB / 4 MB · ")) << *first->detail;
}

TEST_F(ConcurrentRepairTest, NoByteForTheStallTimeShowsTheSpeedAtZeroAndSaysSo) {
  add("slow.bin", test::random_bytes(kMiB, 7));
  server_.add_fault(path("slow.bin"), Fault::stall(65'536, milliseconds(120'000)));
  options_.clock = &base::real_clock();
  options_.stall_after = milliseconds(200);
  reporter_ = new_progress_reporter(channel_, base::real_clock());
  auto run = std::async(std::launch::async, [this] { return repair(); });
  const bool told = channel_->wait_for(
      [](const test::SentProgress& message) {
        return message.text == "slow.bin" && message.detail &&
               message.detail->ends_with(" / 1 MB · 0 B/s · ожидание данных");
      },
      std::chrono::seconds(60));
  control_->cancel();
  EXPECT_TRUE(told);
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST_F(ConcurrentRepairTest, AServerGoneForGoodEndsWithATextNamingTheFile) {
  add("a.bin", "alpha", false);
  url_ = fmt::format("http://127.0.0.1:{}/client", test::closed_port());
  // Shortened waits on the real clock.
  options_.clock = &base::real_clock();
  options_.outage_first_pause = milliseconds(20);
  options_.outage_longest_pause = milliseconds(100);
  options_.outage_limit = milliseconds(1000);

  auto result = repair();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Не удалось скачать a.bin: нет связи с сервером");
  EXPECT_TRUE(channel_->wait_for(
      [](const test::SentProgress& message) {
        return message.text == "Нет связи с сервером, повтор через 1 с";
      },
      milliseconds(0)));
}

// Takes a file's partial download away when its first bytes are reported, as
// a program that distrusts new files does, while the download goes on into
// the file it has open.
class TakingChannel final : public ProgressChannel {
 public:
  TakingChannel(std::string key, fs::path partial)
      : key_(std::move(key)), partial_(std::move(partial)) {}
  bool send(const ProgressMessage& message) override {
    if (message.text == key_ && message.detail) {
      std::error_code ignored;
      fs::remove(partial_, ignored);
    }
    return true;
  }

 private:
  std::string key_;
  fs::path partial_;
};

// A partial download taken away after its bytes arrived ends the repair with
// the text that says so, whether the file is checked by its listed size or by
// the manifest's MD5 (true); the other files are in place.
class TakenAwayTest : public ConcurrentRepairTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TakenAwayTest, APartialFileTakenAwayAfterItsDownloadIsToldOf) {
  add("a.bin", "alpha");
  const std::string body = test::random_bytes(20'000, 7);
  add("gone.bin", body);
  if (GetParam()) queue_["gone.bin"].expected = test::md5_hex(body);
  reporter_ = new_progress_reporter(
      std::make_shared<TakingChannel>("gone.bin", partial_download_path(game_ / "gone.bin")),
      clock_);

  auto result = repair();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Файл 'gone.bin' не был сохранён на диск после загрузки. Возможно, его удалил "
            "антивирус.");
  EXPECT_FALSE(fs::exists(game_ / "gone.bin"));
  EXPECT_EQ(test::file_bytes(game_ / "a.bin"), "alpha");
  EXPECT_EQ(cache_.at("a.bin"), "size:5");
}

INSTANTIATE_TEST_SUITE_P(BySizeAndByDigest, TakenAwayTest, ::testing::Bool());

// The whole check, on a server that drops every connection for a while.
TEST(QueuedRepairOutageTest, AServerThatGoesAwayIsWaitedForAndTheCheckCompletes) {
  test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir;
  test::ScopedEnv cache_home{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  base::init_log(dir / "logs");
  const fs::path game = dir / "game";
  fs::create_directories(game);
  test::ContentServer server;
  server.put("a.txt", "alpha\n");
  server.put("data/b.bin", test::random_bytes(200'000, 8));
  // Every request for a.txt, attempts and the looks whether the server is
  // back, meets a dropped connection until twelve have.
  for (int i = 0; i < 12; ++i) {
    server.server().add_fault(test::ContentServer::file_path("a.txt"), Fault::reset());
  }
  auto channel = std::make_shared<test::RecordingChannel>();
  base::ManualClock clock;  // the pauses cost no time
  const auto reporter = new_progress_reporter(channel, clock);
  const auto control = std::make_shared<RunControl>();
  const DownloadOptions options{&clock};

  auto result = sync_client_files(game, server.url(), control, reporter, false, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(test::file_bytes(game / "a.txt"), "alpha\n");
  std::vector<std::string> waits;
  for (const auto& text : channel->texts()) {
    if (text.starts_with("Нет связи")) waits.push_back(text);
  }
  // Growing pauses (the library may spend two drops on one request).
  ASSERT_GE(waits.size(), 3u);
  waits.resize(3);
  EXPECT_EQ(waits, (std::vector<std::string>{"Нет связи с сервером, повтор через 1 с",
                                             "Нет связи с сервером, повтор через 2 с",
                                             "Нет связи с сервером, повтор через 4 с"}));
  // The figures say the check waits for the server, with no time left.
  for (const auto& message : channel->messages()) {
    if (!message.text.starts_with("Нет связи")) continue;
    ASSERT_TRUE(message.detail) << message.text;
    EXPECT_TRUE(message.detail->ends_with(" · 0 B/s · ожидание сервера")) << *message.detail;
  }
  EXPECT_EQ(channel->texts().back(), "Обновление клиента завершено");
}

}  // namespace
}  // namespace tolm::files
