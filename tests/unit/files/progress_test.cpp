#include "files/progress.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolm::files {
namespace {

using namespace std::chrono_literals;

class RecordingChannel final : public ProgressChannel {
 public:
  explicit RecordingChannel(bool accept = true) : accept_(accept) {}
  bool send(const std::string& json) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(json);
    return accept_;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  bool accept_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

struct MessageCase {
  ProgressMessage message;
  std::string json;
};

TEST(WriteProgressMessage, WritesKeysInOrderWithShortestFloatPercent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<MessageCase> cases = {
      {{"a", 50.0f, "d"}, R"({"text":"a","percent":50,"detail":"d"})"},
      {{"a", 0.1f, std::nullopt}, R"({"text":"a","percent":0.1})"},
      {{"a", 87.5f, std::nullopt}, R"({"text":"a","percent":87.5})"},
      {{"a", 51.234566f, std::nullopt}, R"({"text":"a","percent":51.234566})"},
      {{"a", 0.0f, std::nullopt}, R"({"text":"a","percent":0})"},
      {{"a", std::nullopt, std::nullopt}, R"({"text":"a","percent":null})"},
      {{"a", nan, "x"}, R"({"text":"a","percent":null,"detail":"x"})"},
      {{"a", inf, std::nullopt}, R"({"text":"a","percent":null})"},
      {{"a", -inf, std::nullopt}, R"({"text":"a","percent":null})"},
      {{"Проверка файлов…", 99.0f, ""}, R"({"text":"Проверка файлов…","percent":99,"detail":""})"},
      {{"q\"\n\\", 1.0f, std::nullopt}, R"({"text":"q\"\n\\","percent":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_progress_message(c.message), c.json);
}

// Takes the messages as values; nothing is written as text on the way.
class ValueChannel final : public ProgressChannel {
 public:
  bool send(const ProgressMessage& message) override {
    sent.push_back(message);
    return true;
  }
  bool send(const std::string& json) override {
    texts.push_back(json);
    return true;
  }
  std::vector<ProgressMessage> sent;
  std::vector<std::string> texts;
};

TEST(SendProgress, HandsTheMessageOverAsAValue) {
  auto channel = std::make_shared<ValueChannel>();
  send_progress(channel, "Загрузка", 0.1f, "1 / 2");
  send_progress(channel, "Готово", std::nullopt, std::nullopt);
  ASSERT_EQ(channel->sent.size(), 2u);
  EXPECT_TRUE(channel->texts.empty());
  EXPECT_EQ(channel->sent[0].text, "Загрузка");
  EXPECT_EQ(channel->sent[0].percent, 0.1f);
  EXPECT_EQ(channel->sent[0].detail, "1 / 2");
  EXPECT_EQ(channel->sent[1].percent, std::nullopt);
  // The page's value: the percent a whole number where its shortest form is
  // one, else the number that form reads as.
  const base::Json whole = progress_message_json({"a", 50.0f, std::nullopt});
  EXPECT_TRUE(whole["percent"].is_number_integer());
  const base::Json tenth = progress_message_json({"a", 0.1f, std::nullopt});
  EXPECT_EQ(tenth["percent"].get<double>(), 0.1);
  EXPECT_EQ(base::dump_json(tenth), R"({"text":"a","percent":0.1})");
}

TEST(SendProgress, SendsAtOnceAndIgnoresARefusingOrMissingChannel) {
  auto channel = std::make_shared<RecordingChannel>(/*accept=*/false);
  send_progress(channel, "one", 1.0f, std::nullopt);
  send_progress(channel, "two", 2.0f, std::nullopt);
  EXPECT_EQ(channel->sent().size(), 2u);
  send_progress(nullptr, "nobody", std::nullopt, std::nullopt);
}

TEST(ReportProgressThrottled, LetsOneMessageThroughPer150ms) {
  base::ManualClock clock;
  auto channel = std::make_shared<RecordingChannel>();
  auto reporter = new_progress_reporter(channel, clock);

  report_progress_throttled(reporter, "first", std::nullopt, std::nullopt);  // at once
  clock.advance(100ms);
  report_progress_throttled(reporter, "dropped", std::nullopt, std::nullopt);
  send_progress(channel, "direct", std::nullopt, std::nullopt);  // does not move the throttle
  clock.advance(49ms + 999us + 999ns);
  report_progress_throttled(reporter, "dropped too", std::nullopt, std::nullopt);
  clock.advance(1ns);  // exactly 150 ms after "first"
  report_progress_throttled(reporter, "second", std::nullopt, std::nullopt);
  clock.advance(150ms);
  auto copy = reporter;  // copies share the throttle
  copy.channel = channel;
  report_progress_throttled(copy, "third", std::nullopt, std::nullopt);
  report_progress_throttled(reporter, "dropped by the copy's send", std::nullopt, std::nullopt);

  std::vector<std::string> texts;
  for (const auto& json : channel->sent()) texts.push_back(json.substr(9, json.find('"', 9) - 9));
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "direct", "second", "third"}));
}

TEST(ReportProgressThrottled, ConcurrentCallersAtOneInstantSendOnce) {
  base::ManualClock clock;
  auto channel = std::make_shared<RecordingChannel>();
  auto reporter = new_progress_reporter(channel, clock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&reporter] {
      for (int j = 0; j < 100; ++j) report_progress_throttled(reporter, "x", 1.0f, std::nullopt);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(channel->sent().size(), 1u);
}

TEST(ProgressTexts, SizeSpeedAndRemainingTime) {
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 KB"},
      {1023, "1 KB"},
      {1'048'575, "1024 KB"},
      {1'048'576, "1 MB"},
      {5'242'880, "5 MB"},
      {1'073'741'823, "1024 MB"},
      {1'073'741'824, "1.00 GB"},
      {1'610'612'736, "1.50 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size_text(bytes), text) << bytes;

  const std::vector<std::pair<double, std::string>> speeds = {
      {0.0, "0 B/s"},          {1023.4, "1023 B/s"},      {1024.0, "1 KB/s"},
      {524'288.0, "512 KB/s"}, {1'048'576.0, "1.0 MB/s"}, {1'572'864.0, "1.5 MB/s"},
  };
  for (const auto& [speed, text] : speeds) EXPECT_EQ(format_speed_text(speed), text) << speed;

  EXPECT_EQ(format_remaining_time(0), "00:00:00");
  EXPECT_EQ(format_remaining_time(3661), "01:01:01");
  EXPECT_EQ(format_remaining_time(360'000), "100:00:00");
  EXPECT_EQ(format_remaining_time(std::numeric_limits<std::uint64_t>::max()),
            "5124095576030431:00:15");
}

struct DownloadCase {
  std::uint64_t done;
  std::uint64_t total;
  std::uint64_t files_done;
  std::uint64_t files_planned;
  base::Clock::duration since_start;  // negative: a start later than now
  std::string json;
};

TEST(ReportDownloadProgress, BuildsDetailAndPercent) {
  const std::vector<DownloadCase> cases = {
      {5'242'880, 10'485'760, 0, 1, 10s,
       R"({"text":"Загрузка","percent":75,"detail":"5 MB / 10 MB · 512 KB/s · осталось 00:00:10"})"},
      {0, 10'485'760, 0, 1, 50ms,
       R"({"text":"Загрузка","percent":50,"detail":"0 KB / 10 MB · 0 B/s · осталось 00:00:00"})"},
      {1'610'612'736, 3'221'225'472, 0, 1, 1024s,
       R"({"text":"Загрузка","percent":75,"detail":"1.50 GB / 3.00 GB · 1.5 MB/s · осталось 00:17:04"})"},
      // 1 KB/s for 10 s, 360,000 s left.
      {10'240, 368'650'240, 0, 1, 10s,
       R"({"text":"Загрузка","percent":50.00139,"detail":"10 KB / 352 MB · 1 KB/s · осталось 100:00:00"})"},
      {2000, 1000, 0, 1, 1s,
       R"({"text":"Загрузка","percent":99,"detail":"2 KB / 1 KB · 2 KB/s · осталось 00:00:00"})"},
      // A start in the future counts as 0.1 s.
      {102'400, 204'800, 0, 1, -5s,
       R"({"text":"Загрузка","percent":75,"detail":"100 KB / 200 KB · 1000 KB/s · осталось 00:00:00"})"},
      {0, 0, 3, 4, 1s, R"({"text":"Загрузка","percent":87.5})"},
      {0, 0, 0, 0, 1s, R"({"text":"Загрузка","percent":50})"},
      {0, 0, 7, 7, 1s, R"({"text":"Загрузка","percent":99})"},
  };
  for (const auto& c : cases) {
    base::ManualClock clock;
    auto channel = std::make_shared<RecordingChannel>();
    auto reporter = new_progress_reporter(channel, clock);
    report_download_progress(reporter, "Загрузка", c.done, c.total, c.files_done, c.files_planned,
                             clock.now() - c.since_start);
    ASSERT_EQ(channel->sent().size(), 1u);
    EXPECT_EQ(channel->sent()[0], c.json) << c.done << " / " << c.total;
  }
}

// Bytes found on disk are done but not part of the speed; the percent never
// falls; a stall is told once, with the speed at 0, and not during a pause.
TEST(DownloadMeter, CountsResumedBytesAsDoneAndTellsAStallOnce) {
  base::ManualClock clock;
  auto channel = std::make_shared<RecordingChannel>();
  DownloadMeter meter(new_progress_reporter(channel, clock), 4'194'304, 2);
  meter.add_resumed(3'145'728);
  clock.advance(1s);
  meter.add_arrived("a.bin", 102'400, 102'400);
  meter.take_back(3'145'728);  // found damaged: its bytes go
  clock.advance(1s);
  meter.add_arrived("a.bin", 10'240, 10'240);
  clock.advance(1s);
  meter.report_stall(2s);  // 1 s quiet: nothing
  clock.advance(1s);
  meter.report_stall(2s);
  meter.report_stall(2s);  // told once
  clock.advance(5s);
  meter.set_paused(true);
  meter.report_stall(2s);
  EXPECT_EQ(
      channel->sent(),
      (std::vector<std::string>{
          R"({"text":"a.bin","percent":88.7207,"detail":"3 MB / 4 MB · 100 KB/s · осталось 00:00:09"})",
          R"({"text":"a.bin","percent":88.7207,"detail":"110 KB / 4 MB · 55 KB/s · осталось 00:01:12"})",
          R"({"text":"a.bin","percent":88.7207,"detail":"110 KB / 4 MB · 0 B/s · ожидание данных"})",
          R"({"text":"a.bin","percent":88.7207,"detail":"110 KB / 4 MB · 0 B/s · пауза"})"}));
}

constexpr std::uint64_t kMiB = 1'048'576;

// 2 MiB/s: a MiB every half second.
void stream(DownloadMeter& meter, base::ManualClock& clock, int pieces) {
  for (int i = 0; i < pieces; ++i) {
    clock.advance(500ms);
    meter.add_arrived("a.bin", kMiB, kMiB);
  }
}

struct HoldCase {
  std::string name;
  // Starts the hold, lets time pass and ends it where the meter is told.
  std::function<void(DownloadMeter&, base::ManualClock&)> hold;
  std::string told;   // the one message while it lasts
  std::string after;  // after 4 MiB more
};

// The time a transfer stands still is no part of its speed, and while it
// stands the detail says why instead of a time left of zero.
TEST(DownloadMeter, APauseAStallOrAnOutageStopsTheClockAndIsNamed) {
  const std::vector<HoldCase> cases = {
      {"pause",
       [](DownloadMeter& meter, base::ManualClock& clock) {
         clock.advance(100ms);
         meter.set_paused(true);
         for (int i = 0; i < 540; ++i) {  // 27 s, looked at every 50 ms: no stall
           clock.advance(50ms);
           meter.set_paused(true);
           meter.report_stall(2s);
         }
         meter.set_paused(false);
       },
       R"({"text":"a.bin","percent":60,"detail":"20 MB / 100 MB · 0 B/s · пауза"})",
       // 24 MiB in 12 s of transfer.
       R"({"text":"a.bin","percent":62,"detail":"24 MB / 100 MB · 2.0 MB/s · осталось 00:00:38"})"},
      {"stall",
       [](DownloadMeter& meter, base::ManualClock& clock) {
         clock.advance(1s);
         meter.report_stall(2s);  // not yet
         for (int i = 0; i < 30; ++i) {
           clock.advance(1s);
           meter.report_stall(2s);
         }
       },
       R"({"text":"a.bin","percent":60,"detail":"20 MB / 100 MB · 0 B/s · ожидание данных"})",
       // The clock runs again from the first byte: 24 MiB in 11.5 s.
       R"({"text":"a.bin","percent":62,"detail":"24 MB / 100 MB · 2.1 MB/s · осталось 00:00:36"})"},
      {"outage",
       [](DownloadMeter& meter, base::ManualClock& clock) {
         clock.advance(1s);
         meter.report_server_wait("Нет связи с сервером, повтор через 1 с");
         clock.advance(60s);
         meter.report_stall(2s);  // a wait for the server is no stall
       },
       R"({"text":"Нет связи с сервером, повтор через 1 с","percent":60,"detail":"20 MB / 100 MB · 0 B/s · ожидание сервера"})",
       R"({"text":"a.bin","percent":62,"detail":"24 MB / 100 MB · 2.1 MB/s · осталось 00:00:36"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    auto channel = std::make_shared<RecordingChannel>();
    DownloadMeter meter(new_progress_reporter(channel, clock), 100 * kMiB, 3);
    stream(meter, clock, 20);
    ASSERT_EQ(
        channel->sent().back(),
        R"({"text":"a.bin","percent":60,"detail":"20 MB / 100 MB · 2.0 MB/s · осталось 00:00:40"})");
    const std::size_t before = channel->sent().size();
    c.hold(meter, clock);
    const auto during = channel->sent();
    ASSERT_EQ(during.size(), before + 1);
    EXPECT_EQ(during.back(), c.told);
    stream(meter, clock, 4);
    EXPECT_EQ(channel->sent().back(), c.after);
  }
}

// After a pause the speed and the time left are those of the line as it is
// now, not an average of the whole run: 80 MiB at 8 MiB/s, a pause of 15 s,
// then 12 MiB at 1 MiB/s.
TEST(DownloadMeter, SpeedAndTimeLeftFollowTheRecentLine) {
  base::ManualClock clock;
  auto channel = std::make_shared<RecordingChannel>();
  DownloadMeter meter(new_progress_reporter(channel, clock), 200 * kMiB, 1);
  for (int i = 0; i < 20; ++i) {
    clock.advance(500ms);
    meter.add_arrived("a.bin", 4 * kMiB, 4 * kMiB);
  }
  EXPECT_EQ(
      channel->sent().back(),
      R"({"text":"a.bin","percent":70,"detail":"80 MB / 200 MB · 8.0 MB/s · осталось 00:00:15"})");
  meter.set_paused(true);
  clock.advance(15s);
  meter.set_paused(false);
  for (int i = 0; i < 12; ++i) {
    clock.advance(1s);
    meter.add_arrived("a.bin", kMiB, kMiB);
  }
  // The whole run's average would be 4.2 MB/s with 26 s left.
  EXPECT_EQ(
      channel->sent().back(),
      R"({"text":"a.bin","percent":73,"detail":"92 MB / 200 MB · 1.0 MB/s · осталось 00:01:48"})");
}

// A piece already on its way when the pause began counts, and the pause is
// still what the page is told.
TEST(DownloadMeter, APieceLandingDuringAPauseKeepsThePauseNamed) {
  base::ManualClock clock;
  auto channel = std::make_shared<RecordingChannel>();
  DownloadMeter meter(new_progress_reporter(channel, clock), 100 * kMiB, 1);
  stream(meter, clock, 2);
  meter.set_paused(true);
  clock.advance(200ms);
  meter.add_arrived("a.bin", kMiB, kMiB);
  EXPECT_EQ(channel->sent().back(),
            R"({"text":"a.bin","percent":51.5,"detail":"3 MB / 100 MB · 0 B/s · пауза"})");
}

}  // namespace
}  // namespace tolm::files
