/*
 * Exercises the download engine against a loopback HTTP server: first the segment plan and the
 * Content-Range parser on their own, then whole runs of download_file and run_download. Runs are
 * checked by the Range headers the server saw, the bytes it sent, the target's contents, the side
 * file of partial state and the log lines. Each attempt starts with a one-byte range probe; a
 * known size of 8 MiB or more is fetched as parallel segments, anything else as one stream, and
 * the side file's per-segment counts let a later run resume. Faults queued on the server drive the
 * retry paths: up to five attempts with clock-timed pauses between them, and three tries per
 * segment inside an attempt. A manual clock makes pauses and time-throttled record saves instant,
 * and a shared RunControl lets tests cancel, pause and resume a run from another thread.
 */
#include "files/download_engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "download_fixtures.hpp"
#include "files/download_state.hpp"
#include "files/progress.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::Fault;
using test::LoopbackServer;
using test::Request;
using test::Response;
using test::TempDir;

constexpr std::uint64_t kMiB = 1'048'576;
// Range header of the first request of every attempt; the size the engine learns from it decides
// between one stream and segments.
const std::string kProbe = "bytes=0-0";

// Each case gives a size, the expected segment count and length, and where the last segment
// starts; the last segment takes whatever the division leaves over. For 12,582,911 bytes there are
// two segments of 6,291,455, the second running 6,291,455 to 12,582,910, one byte longer. For
// 50,000,003 there are eight of 6,250,000, the eighth starting at 7 × 6,250,000 = 43,750,000 and
// holding 6,250,003 bytes.
TEST(SegmentPlanTest, CountsAndBoundaries) {
  struct Case {
    std::uint64_t total;
    std::uint64_t count;
    std::uint64_t length;
    std::uint64_t last_first;
  };
  const std::vector<Case> cases = {
      {8'388'608, 2, 4'194'304, 4'194'304},         {12'582'911, 2, 6'291'455, 6'291'455},
      {50'000'003, 8, 6'250'000, 43'750'000},       {33'554'432, 8, 4'194'304, 29'360'128},
      {1'073'741'824, 8, 134'217'728, 939'524'096}, {100, 1, 100, 0},
  };
  for (const auto& c : cases) {
    const SegmentPlan plan = make_segment_plan(c.total);
    EXPECT_EQ(plan.count, c.count) << c.total;
    EXPECT_EQ(plan.length, c.length) << c.total;
    EXPECT_EQ(plan.first(plan.count - 1), c.last_first) << c.total;
    // Bounds are inclusive, as in an HTTP Range: the last segment ends at total − 1, and segment 0
    // ends at length − 1.
    EXPECT_EQ(plan.last(plan.count - 1), c.total - 1) << c.total;
    EXPECT_EQ(plan.last(0), c.length - 1) << c.total;
  }
}

// Only the text after the last slash is read, or the whole string when there is no slash; blanks
// around the number and one leading plus are accepted, and the value must be nonzero and fit in 64
// bits.
TEST(ContentRangeTotalTest, ReadsTheSizeAfterTheLastSlash) {
  EXPECT_EQ(content_range_total("bytes 0-0/4096"), 4096u);
  EXPECT_EQ(content_range_total("bytes 0-0/ 4096 "), 4096u);
  EXPECT_EQ(content_range_total("bytes 0-0/+4096"), 4096u);
  EXPECT_EQ(content_range_total("4096"), 4096u);
  // The largest 64-bit value is accepted; the bad list below holds the same digits plus one, which
  // must be refused as overflow.
  EXPECT_EQ(content_range_total("bytes 0-0/18446744073709551615"), 18446744073709551615u);
  // Refused: an unknown size, zero, nothing or a lone sign, a doubled or minus sign, trailing
  // letters, overflow, and stray non-digit bytes inside or after the number.
  for (const std::string bad :
       {"bytes 0-0/*", "bytes 0-0/0", "bytes 0-0/", "bytes 0-0/+", "bytes 0-0/++1", "bytes 0-0/-1",
        "bytes 0-0/12a", "bytes 0-0/18446744073709551616",
        "bytes 0-0/4\x7f"
        "096",
        "bytes 0-0/4096\xc3\xa9"}) {
    EXPECT_FALSE(content_range_total(bad).has_value()) << bad;
  }
  // The tab sits before the slash, in a part that is not read.
  EXPECT_EQ(content_range_total("bytes\t0-0/7"), 7u);  // a tab is allowed
}

// Each test gets a fresh temp directory with its own log, a loopback server, a manual clock and a
// RunControl; a test sets up the server, options_ or control_ and then calls download(), which
// runs download_file with all of them.
class DownloadEngineTest : public ::testing::Test {
 protected:
  // Logs go under the temp directory, where log() reads them back by level.
  void SetUp() override { base::init_log(dir_ / "logs"); }

  Status download(DownloadProgressCallback progress = {}) {
    return download_file(url_, target_, control_, std::move(progress), options_);
  }
  // Counts the bytes passed to the callback.
  Status download_counting() {
    return download([this](std::uint64_t n) { reported_ += n; });
  }

  // The Range header of each request in the order the server recorded them; an empty string marks
  // a request without one, which is how a whole-file stream is asked for.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.header("Range"));
    return out;
  }
  std::vector<std::string> log(std::string_view level) const {
    return test::log_messages(dir_ / "logs", level);
  }
  bool target_is(const std::string& body) const { return test::file_bytes(target_) == body; }
  // The side file lives beside the target, at the path partial_state_path derives from it.
  bool has_state() const { return fs::exists(partial_state_path(target_)); }

  // A target of full size holding `body` where `done` says it is, and `filler`
  // elsewhere, with its side file.
  void seed_segmented(const std::string& body, const std::vector<std::uint64_t>& done,
                      char filler = 'Z') {
    // done needs one count per segment of the plan for body's size. Each count's bytes are copied
    // from body at its segment's start, so the record matches the disk exactly and the filler
    // marks every byte never fetched.
    const SegmentPlan plan = make_segment_plan(body.size());
    std::string partial(body.size(), filler);
    for (std::uint64_t i = 0; i < plan.count; ++i) {
      partial.replace(plan.first(i), done[i], body, plan.first(i), done[i]);
    }
    test::write_file(target_, partial);
    // The record holds the total size and the per-segment counts.
    save_partial_state(target_, {body.size(), done});
  }

  // Keeps curl from sending loopback requests through a proxy set in the environment.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  TempDir dir_;
  // Built from dir_, and url_ from server_, so these members must stay declared after the ones
  // they use.
  fs::path target_ = dir_ / "file.bin.download";
  LoopbackServer server_;
  std::string url_ = server_.url("/file.bin");
  // Pauses between attempts add to slept() instead of taking real time, and now() stands still
  // unless a test advances it.
  base::ManualClock clock_;
  // Tests swap options_.clock for a StepClock when a record save must be due at every chunk.
  DownloadOptions options_{&clock_};
  // Shared with the running download, so a test or a server handler can cancel or pause it from
  // another thread.
  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
  // Sum of every progress report; tests that download more than once reset it between runs.
  std::atomic<std::uint64_t> reported_{0};
};

// One byte below 8 MiB streams with a single request without Range; exactly 8 MiB splits in two.
// Segment requests may arrive in any order, so everything after the probe is sorted on both sides
// before comparing.
TEST_F(DownloadEngineTest, ChoosesStreamOrSegmentsBySize) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> ranges;  // after the probe
  };
  const std::vector<Case> cases = {
      {8'388'607, {""}},
      {8'388'608, {"bytes=0-4194303", "bytes=4194304-8388607"}},
      {12'582'911, {"bytes=0-6291454", "bytes=6291455-12582910"}},
      {33'554'432,
       {"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-12582911",
        "bytes=12582912-16777215", "bytes=16777216-20971519", "bytes=20971520-25165823",
        "bytes=25165824-29360127", "bytes=29360128-33554431"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string body = test::random_bytes(c.size, c.size);
    server_.serve("/file.bin", body);
    server_.clear_requests();
    // Reset per case, so each case's sum must equal its own size.
    reported_ = 0;
    auto result = download_counting();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(target_is(body));
    EXPECT_FALSE(has_state());
    EXPECT_EQ(reported_.load(), c.size);
    auto asked = ranges();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), kProbe);
    // The probe always comes first, so it is checked and removed before sorting.
    asked.erase(asked.begin());
    std::sort(asked.begin(), asked.end());
    auto expected = c.ranges;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
  }
  // The log's opening line is taken from the log itself; after it comes one segment line for each
  // segmented case and none for the streamed one.
  EXPECT_EQ(log("INFO"),
            (std::vector<std::string>{
                log("INFO").front(),  // the log's opening line
                "download: сегментная загрузка " + url_ + " (8388608 байт, 2 сегментов)",
                "download: сегментная загрузка " + url_ + " (12582911 байт, 2 сегментов)",
                "download: сегментная загрузка " + url_ + " (33554432 байт, 8 сегментов)",
            }));
  EXPECT_TRUE(log("WARN").empty());
}

// 9 MiB would be segmented, but the probe is answered 200 whole, so no size is known. The engine
// then streams with a fresh request and never writes a side file.
TEST_F(DownloadEngineTest, AProbeAnsweredWholeGivesAStreamWithoutRecord) {
  const std::string body = test::random_bytes(9 * kMiB);
  server_.serve("/file.bin", body);
  server_.add_fault("/file.bin", Fault::ignore_range().only_for_range(kProbe));
  test::StepClock step_clock;  // would save at every chunk if a size were known
  options_.clock = &step_clock;
  bool saw_state = false;
  // Looks for the side file at every chunk, while the StepClock keeps a save due.
  auto result = download([&](std::uint64_t) { saw_state = saw_state || has_state(); });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(target_is(body));
  EXPECT_FALSE(saw_state);
  EXPECT_EQ(ranges(), (std::vector<std::string>{kProbe, ""}));
  EXPECT_EQ(log("INFO").size(), 1u);  // the opening line only: no segment line
}

// A record of one count with a target of exactly that length resumes with an open-ended range from
// the count. Progress covers only the new bytes: 3,145,728 − 100,000 = 3,045,728.
TEST_F(DownloadEngineTest, AStreamResumesFromItsRecordedCount) {
  const std::string body = test::random_bytes(3 * kMiB);
  server_.serve("/file.bin", body);
  test::write_file(target_, body.substr(0, 100'000));
  save_partial_state(target_, {body.size(), {100'000}});
  auto result = download_counting();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ranges(), (std::vector<std::string>{kProbe, "bytes=100000-"}));
  EXPECT_TRUE(target_is(body));
  EXPECT_FALSE(has_state());
  EXPECT_EQ(reported_.load(), body.size() - 100'000);
}

// Each record is refused and the file is fetched again from zero: a count beyond the 100,000 bytes
// on disk, a size one above the server's, and two counts where a stream keeps one.
TEST_F(DownloadEngineTest, AStreamRecordThatDoesNotFitStartsOver) {
  const std::string body = test::random_bytes(3 * kMiB);
  server_.serve("/file.bin", body);
  for (const PartialState& record :
       {PartialState{body.size(), {200'000}},  // target shorter
        PartialState{body.size() + 1, {100'000}}, PartialState{body.size(), {100'000, 0}}}) {
    server_.clear_requests();
    // Filler, so any prefix wrongly kept would make target_is fail.
    test::write_file(target_, std::string(100'000, 'Z'));
    save_partial_state(target_, record);
    auto result = download();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(ranges(), (std::vector<std::string>{kProbe, ""}));
    EXPECT_TRUE(target_is(body));
  }
}

// The count equals the size, so only the probe goes out. download_file then ends the run and
// deletes the record.
TEST_F(DownloadEngineTest, AStreamAlreadyCompleteSendsNoRequestAndDropsItsRecord) {
  const std::string body = test::random_bytes(kMiB);
  server_.serve("/file.bin", body);
  test::write_file(target_, body);
  save_partial_state(target_, {body.size(), {body.size()}});
  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ranges(), std::vector<std::string>{kProbe});
  EXPECT_FALSE(has_state());
}

// Only the probe gets a proper range answer; every resume is answered 200 with the whole body,
// which the engine refuses. After five attempts the partial file, still the 'Q' filler, and its
// record are exactly as they were.
TEST_F(DownloadEngineTest, AResumedStreamAnsweredWholeFailsEveryAttemptAndKeepsItsBytes) {
  const std::string body = test::random_bytes(kMiB);
  server_.on_get("/file.bin", [&body](const Request& request) {
    if (request.header("Range") == kProbe) return test::range_answer(body, request);
    return Response{200, body, {}};
  });
  const std::string partial = std::string(5000, 'Q');
  test::write_file(target_, partial);
  save_partial_state(target_, {body.size(), {5000}});

  auto result = download();
  ASSERT_FALSE(result.has_value());
  const std::string error = "Возобновление вернуло HTTP 200 OK (ожидался 206)";
  EXPECT_EQ(result.error(), url_ + ": не удалось скачать после 5 попыток: " + error);
  std::vector<std::string> expected;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    expected.push_back(
        fmt::format("download: попытка {}/5 не удалась ({}): {}", attempt, url_, error));
  }
  EXPECT_EQ(log("WARN"), expected);
  EXPECT_TRUE(target_is(partial));
  EXPECT_EQ(load_partial_state(target_), (PartialState{body.size(), {5000}}));
  // 1 + 2 + 3 + 3 seconds between the five attempts, none after the last.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(9));
}

TEST_F(DownloadEngineTest, AResumedStreamAtTheWrongPlaceIsRefused) {
  const std::string body = test::random_bytes(kMiB);
  int resumes = 0;
  server_.on_get("/file.bin", [&](const Request& request) {
    // resumes++ == 0 holds only for the first non-probe request; every later one gets a correct
    // range answer.
    if (request.header("Range") != kProbe && resumes++ == 0) {
      return Response{206, body, {{"Content-Range", "bytes 0-1048575/1048576"}}};
    }
    return test::range_answer(body, request);
  });
  // The first resume's 206 starts at 0 instead of 5000, so its Content-Range is refused with one
  // warning, and the second attempt resumes correctly.
  test::write_file(target_, body.substr(0, 5000));
  save_partial_state(target_, {body.size(), {5000}});
  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(log("WARN"), std::vector<std::string>{fmt::format(
                             "download: попытка 1/5 не удалась ({}): Возобновление вернуло "
                             "Content-Range 'bytes 0-1048575/1048576' (ожидался "
                             "'bytes 5000-1048575/1048576')",
                             url_)});
  EXPECT_TRUE(target_is(body));
}

// The first stream answer carries only 400,000 of 1,048,576 bytes. Measured against the probe's
// size it is short; those bytes are kept, and the next attempt probes again and asks from 400,000
// on.
TEST_F(DownloadEngineTest, AStreamThatEndsShortOfItsSizeResumesInTheNextAttempt) {
  const std::string body = test::random_bytes(kMiB);
  bool shortened = false;
  server_.on_get("/file.bin", [&](const Request& request) {
    if (request.header("Range").empty() && !shortened) {
      shortened = true;
      return Response{200, body.substr(0, 400'000), {}};
    }
    return test::range_answer(body, request);
  });
  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ranges(), (std::vector<std::string>{kProbe, "", kProbe, "bytes=400000-"}));
  EXPECT_EQ(log("WARN"), std::vector<std::string>{fmt::format(
                             "download: попытка 1/5 не удалась ({}): Ответ короче ожидаемого: "
                             "получено 400000 из 1048576 байт",
                             url_)});
  EXPECT_TRUE(target_is(body));
}

// A connection that breaks after 300,000 bytes: what arrived reaches the
// file and its record, whether or not a save was due, and the next attempt
// asks only for the rest.
TEST_F(DownloadEngineTest, AFailedStreamKeepsWhatItReceivedAndTheNextAttemptResumes) {
  const std::string body = test::random_bytes(3 * kMiB);
  test::StepClock step_clock;     // saves the record at every chunk
  base::ManualClock still_clock;  // no save is ever due
  // Both clocks must give the same result, so the bytes received before the break are recorded
  // when the attempt fails, whether or not a timed save was due.
  for (base::Clock* clock : std::vector<base::Clock*>{&step_clock, &still_clock}) {
    SCOPED_TRACE(clock == &step_clock ? "saving at every chunk" : "saving never due");
    // Each pass starts without a target; the first pass's success also removed its record.
    fs::remove(target_);
    server_.serve("/file.bin", body);
    server_.clear_requests();
    // Only the first request without Range is cut, so the resume, which has a Range, runs to the
    // end.
    server_.add_fault("/file.bin", Fault::short_body(300'000).only_for_range(""));
    options_.clock = clock;
    auto result = download();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(target_is(body));
    EXPECT_EQ(ranges(), (std::vector<std::string>{kProbe, "", kProbe, "bytes=300000-"}));
    // Two probes of one byte, and every byte of the file once.
    EXPECT_EQ(server_.body_bytes("/file.bin"), body.size() + 2);
    EXPECT_FALSE(has_state());
  }
}

// A run killed after its buffer went to the file but before the next save:
// the file is longer than its record. The next run resumes from the record
// and cuts off what lies beyond it.
TEST_F(DownloadEngineTest, AStreamFileLongerThanItsRecordResumesFromTheRecord) {
  const std::string body = test::random_bytes(3 * kMiB);
  server_.serve("/file.bin", body);
  // The file holds 1,000,000 bytes: 300,000 good ones followed by 700,000 of filler, while the
  // record says 300,000.
  test::write_file(target_, body.substr(0, 300'000) + std::string(700'000, 'Z'));
  save_partial_state(target_, {body.size(), {300'000}});
  auto result = download_counting();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ranges(), (std::vector<std::string>{kProbe, "bytes=300000-"}));
  EXPECT_TRUE(target_is(body));
  EXPECT_EQ(reported_.load(), body.size() - 300'000);

  // A record of the whole file with more on disk: cut to size, no request.
  server_.clear_requests();
  // Four bytes beyond a complete record; they must be cut off without any request for body bytes.
  test::write_file(target_, body + "tail");
  save_partial_state(target_, {body.size(), {body.size()}});
  ASSERT_TRUE(download().has_value());
  EXPECT_EQ(ranges(), std::vector<std::string>{kProbe});
  EXPECT_TRUE(target_is(body));
}

// Faults are used in the order they were added, 503 then 502, and only on stream requests, so both
// probes pass. The pauses are 1 s and then 2 s, giving 3 s.
TEST_F(DownloadEngineTest, ServerErrorsThenSuccess) {
  const std::string body = test::random_bytes(kMiB);
  server_.serve("/file.bin", body);
  server_.add_fault("/file.bin", Fault::status(503).only_for_range(""));
  server_.add_fault("/file.bin", Fault::status(502).only_for_range(""));
  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(target_is(body));
  EXPECT_EQ(log("WARN"),
            (std::vector<std::string>{
                "download: попытка 1/5 не удалась (" + url_ + "): HTTP 503 Service Unavailable",
                "download: попытка 2/5 не удалась (" + url_ + "): HTTP 502 Bad Gateway",
            }));
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(3));
}

TEST_F(DownloadEngineTest, AResetConnectionIsAFailedAttempt) {
  // curl sends a request again by itself once when a reused connection dies
  // before answering; the second reset reaches the engine.
  const std::string body = test::random_bytes(kMiB);
  server_.serve("/file.bin", body);
  server_.add_fault("/file.bin", Fault::reset().only_for_range(""));
  server_.add_fault("/file.bin", Fault::reset().only_for_range(""));
  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(target_is(body));
  // Only the prefix and the request text are checked, since one or two of the resets may reach the
  // engine.
  const auto warned = log("WARN");
  ASSERT_FALSE(warned.empty());
  for (const auto& line : warned) {
    EXPECT_TRUE(line.starts_with("download: попытка ") &&
                line.find("не удалась (" + url_ + "): Запрос " + url_ + ": ") != std::string::npos)
        << line;
  }
}

// Every request, the probe included, gets 500. A failed probe does not end the attempt, which
// still streams, so each of the five attempts sends two requests. Nothing arrives, so no side file
// is left.
TEST_F(DownloadEngineTest, FiveFailuresGiveTheFinalText) {
  server_.on_get("/file.bin", [](const Request&) { return Response{500, "down", {}}; });
  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            url_ + ": не удалось скачать после 5 попыток: HTTP 500 Internal Server Error");
  EXPECT_EQ(log("WARN").size(), 5u);
  EXPECT_EQ(ranges(),
            (std::vector<std::string>{kProbe, "", kProbe, "", kProbe, "", kProbe, "", kProbe, ""}));
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(9));
  EXPECT_FALSE(has_state());
}

// 16 MiB gives four 4 MiB segments. With counts {4 MiB, 1000, 0, 3 MiB}, segment 0 is done and
// gets no request. Segment 1 resumes at 4,194,304 + 1000 = 4,195,304, segment 2 starts at
// 8,388,608, and segment 3 resumes at 12,582,912 + 3,145,728 = 15,728,640. On disk are 7 MiB +
// 1000 = 7,341,032 bytes, and progress reports only the rest.
TEST_F(DownloadEngineTest, SegmentsResumeFromARecordOfAnEarlierRun) {
  const std::string body = test::random_bytes(16 * kMiB);
  server_.serve("/file.bin", body);
  seed_segmented(body, {4 * kMiB, 1000, 0, 3 * kMiB});
  auto result = download_counting();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(target_is(body));
  EXPECT_FALSE(has_state());
  auto asked = ranges();
  // The sort is by text, which is why "15728640" comes before "4195304".
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{kProbe, "bytes=15728640-16777215",
                                             "bytes=4195304-8388607", "bytes=8388608-12582911"}));
  EXPECT_EQ(reported_.load(), body.size() - (7 * kMiB + 1000));
  const auto info = log("INFO");
  ASSERT_EQ(info.size(), 3u);
  // The resume line comes third, after the opening line and the segment line.
  EXPECT_EQ(info[2],
            "download: возобновление " + url_ + " (уже на диске 7341032 из 16777216 байт)");
}

// Each record is refused and all four segments are fetched in full: three counts for a
// four-segment plan, a size one above the server's, and a target one byte short.
TEST_F(DownloadEngineTest, ASegmentRecordThatDoesNotFitStartsOver) {
  const std::string body = test::random_bytes(16 * kMiB);
  server_.serve("/file.bin", body);
  struct Case {
    std::vector<std::uint64_t> done;
    std::uint64_t total;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {{kMiB, kMiB, kMiB}, body.size(), body.size()},            // three counts for four segments
      {{kMiB, kMiB, kMiB, kMiB}, body.size() + 1, body.size()},  // another size
      {{kMiB, kMiB, kMiB, kMiB}, body.size(), body.size() - 1},  // a target of another length
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    test::write_file(target_, std::string(c.length, 'Z'));
    save_partial_state(target_, {c.total, c.done});
    auto result = download();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(target_is(body));
    auto asked = ranges();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{kProbe, "bytes=0-4194303", "bytes=12582912-16777215",
                                               "bytes=4194304-8388607", "bytes=8388608-12582911"}));
  }
  EXPECT_EQ(log("INFO").size(), 4u);  // opening line and three segment lines, no resume line
}

TEST_F(DownloadEngineTest, AFreshStartDropsAStaleRecordBeforeAnySegmentSaves) {
  // The record fits the plan; the target is gone, so the download starts over
  // with a zero-filled file. Every segment request of the first attempt
  // fails, so no task saves: the next attempt must not trust the old counts.
  const std::string body = test::random_bytes(8 * kMiB);
  server_.serve("/file.bin", body);
  save_partial_state(target_, {body.size(), {4 * kMiB, 4 * kMiB}});
  // Three 500s per segment range use up all three tries of each segment in attempt one; attempt
  // two meets no faults.
  for (const std::string range : {"bytes=0-4194303", "bytes=4194304-8388607"}) {
    for (int i = 0; i < 3; ++i) {
      server_.add_fault("/file.bin", Fault::status(500).only_for_range(range));
    }
  }
  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(target_is(body));
  EXPECT_EQ(log("WARN").size(), 7u);  // six segment lines, one attempt line
}

// Fifteen faults per range cover five attempts of three tries each, so both segments fail in every
// attempt; the final error names segment 1, 4194304-8388607, not segment 0.
TEST_F(DownloadEngineTest, TwoFailingSegmentsReportTheHigherIndex) {
  const std::string body = test::random_bytes(8 * kMiB);
  server_.serve("/file.bin", body);
  for (const std::string range : {"bytes=0-4194303", "bytes=4194304-8388607"}) {
    for (int i = 0; i < 15; ++i) {
      server_.add_fault("/file.bin", Fault::status(500).only_for_range(range));
    }
  }
  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), url_ +
                                ": не удалось скачать после 5 попыток: Сегмент 4194304-8388607: "
                                "Сегмент вернул HTTP 500 Internal Server Error (ожидался 206)");
}

// Inside one attempt, segment 0 is reset twice, segment 1 ends after 1000 bytes and segment 2 gets
// a whole 200 answer. Each is retried within its three tries, so the attempt succeeds and every
// warning is a segment line.
TEST_F(DownloadEngineTest, SegmentsRetryResetsShortAnswersAndWholeAnswersWithinOneAttempt) {
  const std::string body = test::random_bytes(16 * kMiB);
  server_.serve("/file.bin", body);
  server_.add_fault("/file.bin", Fault::reset().only_for_range("bytes=0-4194303"));
  server_.add_fault("/file.bin", Fault::reset().only_for_range("bytes=0-4194303"));
  server_.add_fault("/file.bin", Fault::short_body(1000).only_for_range("bytes=4194304-8388607"));
  server_.add_fault("/file.bin", Fault::ignore_range().only_for_range("bytes=8388608-12582911"));
  auto result = download_counting();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(target_is(body));
  // The check allows a total above the size, not only equal to it.
  EXPECT_GE(reported_.load(), body.size());
  auto warned = log("WARN");
  // Sorted by text, the lines order by segment start, since '0' < '4' < '8': the reset lines
  // first, then segment 1, then segment 2.
  std::sort(warned.begin(), warned.end());
  // One or two lines for the resets (see AResetConnectionIsAFailedAttempt).
  ASSERT_GE(warned.size(), 3u);
  ASSERT_LE(warned.size(), 4u);
  for (std::size_t i = 0; i + 2 < warned.size(); ++i) {
    EXPECT_TRUE(warned[i].starts_with("download: сегмент 0-4194303, попытка ") &&
                warned[i].find("/3: Запрос сегмента: ") != std::string::npos)
        << warned[i];
  }
  EXPECT_TRUE(warned[warned.size() - 2].starts_with(
      "download: сегмент 4194304-8388607, попытка 1/3: Получение данных: "))
      << warned[warned.size() - 2];
  EXPECT_EQ(warned.back(),
            "download: сегмент 8388608-12582911, попытка 1/3: Сегмент вернул HTTP 200 OK "
            "(ожидался 206)");
}

// Segment 2 fails all three tries while segments 0, 1 and 3 finish in attempt one. After a 1 s
// pause, attempt two asks only for segment 2: 1 + 4 + 2 + 1 + 1 = 9 requests.
TEST_F(DownloadEngineTest, ASegmentFailedInOneAttemptIsTheOnlyOneFetchedInTheNext) {
  const std::string body = test::random_bytes(16 * kMiB);
  server_.serve("/file.bin", body);
  for (int i = 0; i < 3; ++i) {
    server_.add_fault("/file.bin", Fault::status(502).only_for_range("bytes=8388608-12582911"));
  }
  auto result = download();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(target_is(body));
  const auto asked = ranges();
  ASSERT_EQ(asked.size(), 1u + 4u + 2u + 1u + 1u);  // probe, 4 + 2 retries, probe, the rest
  EXPECT_EQ(asked[asked.size() - 2], kProbe);
  EXPECT_EQ(asked.back(), "bytes=8388608-12582911");
  // One pause between the two attempts; the segment's own retries add nothing to slept().
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(1));
}

// Cancelled before the run, so not even the probe is sent.
TEST_F(DownloadEngineTest, ACancelledRunMakesNoRequest) {
  server_.serve("/file.bin", "x");
  control_->cancel();
  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadEngineTest, AnAttemptFailingWhileCancelledEndsWithoutRetryOrWarning) {
  // The server cancels while answering the stream request with 500. The run ends as cancelled,
  // with no warning and no pause, after just the probe and that one request.
  server_.on_get("/file.bin", [this](const Request& request) {
    if (request.header("Range").empty()) control_->cancel();
    return Response{500, "down", {}};
  });
  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_TRUE(log("WARN").empty());
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(clock_.slept(), base::Clock::duration::zero());
}

// Starts the download on another thread; the test cancels it once bytes have
// been written and the server has gone quiet in the middle of a body.
class CancelDuringChunk : public DownloadEngineTest {
 protected:
  // Blocks until the progress callback has run once, cancels, and returns the time until the
  // download's future is ready. The lock is released first, since the callback takes the same
  // mutex at every chunk and would otherwise hold up the run being waited for.
  std::chrono::steady_clock::duration cancel_and_wait(std::future<Status>& running) {
    {
      std::unique_lock lock(mutex_);
      started_.wait(lock, [this] { return written_; });
    }
    const auto cancelled_at = std::chrono::steady_clock::now();
    control_->cancel();
    running.wait();
    return std::chrono::steady_clock::now() - cancelled_at;
  }
  // Runs download on its own thread; each progress call sets written_ and wakes the waiter.
  std::future<Status> start() {
    return std::async(std::launch::async, [this] {
      return download([this](std::uint64_t) {
        std::lock_guard lock(mutex_);
        written_ = true;
        started_.notify_all();
      });
    });
  }
  std::mutex mutex_;
  std::condition_variable started_;
  // Guarded by mutex_; once set, it stays set.
  bool written_ = false;
};

TEST_F(CancelDuringChunk, AStalledStreamIsCancelledPromptly) {
  const std::string body = test::random_bytes(2 * kMiB);
  server_.serve("/file.bin", body);
  // Stream requests pause for 60 s after 65,536 bytes, so the first chunk arrives and then the
  // body goes quiet.
  server_.add_fault("/file.bin", Fault::stall(65536, milliseconds(60'000)).only_for_range(""));
  auto running = start();
  const auto waited = cancel_and_wait(running);
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Операция отменена");
  // The read is interrupted at its next poll (100 ms), long before the stall ends.
  EXPECT_LT(waited, std::chrono::seconds(5));
  // Keeps the measured time in the test report.
  RecordProperty("cancel_ms",
                 std::to_string(std::chrono::duration_cast<milliseconds>(waited).count()));
  EXPECT_TRUE(log("WARN").empty());
  EXPECT_EQ(ranges(), (std::vector<std::string>{kProbe, ""}));
}

TEST_F(CancelDuringChunk, StalledSegmentsAreCancelledAndALaterRunFinishes) {
  const std::string body = test::random_bytes(8 * kMiB);
  server_.serve("/file.bin", body);
  for (const std::string range : {"bytes=0-4194303", "bytes=4194304-8388607"}) {
    // Both segments go quiet for 60 s after 100,000 bytes each.
    server_.add_fault("/file.bin",
                      Fault::stall(100'000, milliseconds(60'000)).only_for_range(range));
  }
  test::StepClock step_clock;  // each segment records what it wrote
  options_.clock = &step_clock;
  auto running = start();
  const auto waited = cancel_and_wait(running);
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Операция отменена");
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(log("WARN").empty());
  // The StepClock made each segment save its count, so the record outlives the cancel with two
  // counts.
  EXPECT_TRUE(has_state());

  const auto recorded = load_partial_state(target_);
  ASSERT_TRUE(recorded.has_value());
  ASSERT_EQ(recorded->done.size(), 2u);

  // The same file under a second name: what the server still sends into the
  // first run's connections is not counted.
  server_.serve("/again/file.bin", body);
  // The old control stays cancelled, as the last test below shows, so the second run needs a new
  // one.
  control_ = std::make_shared<RunControl>();
  // Another path, so body_bytes counts only this run, not what the first run's stalled connections
  // still receive.
  result = download_file(server_.url("/again/file.bin"), target_, control_, {}, options_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(target_is(body));
  // The probe's byte, and only what the first run had not recorded.
  EXPECT_EQ(server_.body_bytes("/again/file.bin"),
            1 + body.size() - recorded->done[0] - recorded->done[1]);
}

// A finished download keeps its side file until the caller has checked it
// and put it in place: a run killed in that gap finds a complete file with
// its record and fetches nothing of it again. download_file, which has no
// such step, removes it at once.
TEST_F(DownloadEngineTest, AFinishedDownloadKeepsItsRecordForTheCaller) {
  const std::string body = test::random_bytes(8 * kMiB, 41);
  server_.serve("/file.bin", body);
  // run_download leaves the record in place, with both 4 MiB segments complete.
  auto finished = run_download(url_, target_, control_, {}, options_);
  // Its error value carries the text in an error field.
  ASSERT_TRUE(finished.has_value()) << finished.error().error;
  EXPECT_TRUE(target_is(body));
  const auto recorded = load_partial_state(target_);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->done, (std::vector<std::uint64_t>{4 * kMiB, 4 * kMiB}));

  // The next run: the probe only.
  server_.serve("/again/file.bin", body);
  const std::string again = server_.url("/again/file.bin");
  // The complete record means the second run sends nothing but the probe, whose single body byte
  // is all the server counts.
  finished = run_download(again, target_, control_, {}, options_);
  ASSERT_TRUE(finished.has_value()) << finished.error().error;
  EXPECT_TRUE(target_is(body));
  EXPECT_EQ(server_.body_bytes("/again/file.bin"), 1u);

  // download_file deletes the side file once the run ends.
  ASSERT_TRUE(download_file(again, target_, control_, {}, options_));
  EXPECT_FALSE(has_state());
}

// The first chunk pauses the run for 300 ms of real time and then resumes it. The same responses
// go on, so no request is sent twice: 2 MiB streams in two requests, and 8 MiB takes the probe and
// two segments.
TEST_F(DownloadEngineTest, PauseHoldsTheNextChunkAndResumeGoesOnWithTheSameResponse) {
  for (const std::uint64_t size : {2 * kMiB, 8 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string body = test::random_bytes(size, size);
    server_.serve("/file.bin", body);
    server_.clear_requests();
    // Every request of the body drips, so there are many chunks.
    for (int i = 0; i < 3; ++i) server_.add_fault("/file.bin", Fault::drip(65536, milliseconds(2)));

    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> while_paused{0};
    std::atomic<std::uint64_t> largest_chunk{0};
    std::atomic<bool> paused_once{false};
    std::promise<void> paused;
    auto running = std::async(std::launch::async, [&] {
      return download([&](std::uint64_t n) {
        written += n;
        // Raises largest_chunk to n; compare_exchange_weak reloads seen when another transfer got
        // there first, and the loop ends once seen is at least n.
        for (auto seen = largest_chunk.load(); n > seen;) {
          if (largest_chunk.compare_exchange_weak(seen, n)) break;
        }
        // Checked before the pause below, so the chunk that triggers the pause is not counted as
        // paused.
        if (control_->paused.load()) while_paused += n;
        // exchange lets only the first call pause and fulfil the promise; a second set_value would
        // throw.
        if (!paused_once.exchange(true)) {
          control_->pause();
          paused.set_value();
        }
      });
    });
    paused.get_future().wait();
    // Nothing new may be written while the pause lasts, however long it is:
    // the pause holds each transfer's next chunk, and the other segment of a
    // segmented file may finish the one chunk it had already passed with.
    std::this_thread::sleep_for(milliseconds(300));
    const std::uint64_t before_resume = written.load();
    control_->resume();
    auto result = running.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(target_is(body));
    // A segmented run has one other transfer, which may pass one chunk it had already started.
    const std::uint64_t other_transfers = size >= 8 * kMiB ? 1 : 0;
    EXPECT_LE(while_paused.load(), other_transfers * largest_chunk.load());
    EXPECT_LT(before_resume, size);
    EXPECT_EQ(server_.requests().size(), size >= 8 * kMiB ? 3u : 2u);  // no request repeated
    EXPECT_TRUE(log("WARN").empty());
  }
}

// Cancels a run when it goes out of scope, so that a failed assertion
// leaves no download waiting at its gate.
struct CancelAtEnd {
  std::shared_ptr<RunControl> control;
  // The destructor cancels, releasing a run left paused by a failed assertion.
  ~CancelAtEnd() { control->cancel(); }
};

// A pause that lasts lets the transfers go: the server sends nothing more
// while it lasts, every byte counted is in the file where its record says,
// and the resume asks only for what is not on disk.
TEST_F(DownloadEngineTest, APauseThatLastsClosesTheTransfersAndTheResumeGoesOnFromDisk) {
  // The 16 MiB case is segmented and the 2 MiB case streams, each over a line that needs about 4 s
  // for the whole file. The pause begins after an eighth of the file has been reported.
  struct Case {
    std::uint64_t size;
    std::uint64_t line_rate;  // the whole file in about 4 s
  };
  for (const Case c : {Case{16 * kMiB, 4 * kMiB}, Case{2 * kMiB, kMiB / 2}}) {
    const std::uint64_t size = c.size;
    SCOPED_TRACE(size);
    const std::string body = test::random_bytes(size, size + 1);
    test::ThrottledLine line(body, c.line_rate);
    server_.on_get("/file.bin", line.handler());
    server_.clear_requests();
    // A fresh control for each case, since the previous case's CancelAtEnd cancelled its own.
    control_ = std::make_shared<RunControl>();
    reported_ = 0;
    std::atomic<bool> paused_once{false};
    std::promise<void> paused;
    auto running = std::async(std::launch::async, [&] {
      return download([&](std::uint64_t n) {
        // The comma's init-statement adds n; the pause starts at 2 MiB of 16 MiB, or 256 KiB of 2
        // MiB.
        if (reported_ += n; reported_.load() >= size / 8 && !paused_once.exchange(true)) {
          control_->pause();
          paused.set_value();
        }
      });
    });
    // Whatever fails below, the download does not stay paused.
    const CancelAtEnd cancel_at_end{control_};
    ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::uint64_t sent_at_pause = server_.body_bytes("/file.bin");
    // The pause lasts as long as the clock is moved on.
    const bool let_go = line.wait_until_idle(milliseconds(15'000),
                                             [this] { clock_.advance(std::chrono::minutes(1)); });
    const std::uint64_t sent = server_.body_bytes("/file.bin");
    ASSERT_TRUE(let_go) << line.open() << " transfers still open after 15 s of pause; "
                        << sent - sent_at_pause << " bytes sent since it began";
    // The line would have taken seconds more to carry the rest.
    ASSERT_LT(sent, size) << sent - sent_at_pause << " bytes sent during the pause";

    const std::size_t asked = server_.requests().size();
    const auto recorded = load_partial_state(target_);
    ASSERT_TRUE(recorded.has_value());
    const std::string held = test::file_bytes(target_);
    std::vector<std::string> resumed_ranges = {kProbe};
    std::uint64_t on_disk = 0;
    // For segments, each recorded count must match the body at its segment's start. An unfinished
    // segment becomes an expected resume range; one with first + done = last + 1 is complete and
    // asks for nothing.
    if (size >= kSegmentedThreshold) {
      const SegmentPlan plan = make_segment_plan(size);
      ASSERT_EQ(recorded->done.size(), plan.count);
      for (std::uint64_t i = 0; i < plan.count; ++i) {
        const std::uint64_t done = recorded->done[i];
        EXPECT_TRUE(held.compare(plan.first(i), done, body, plan.first(i), done) == 0) << i;
        on_disk += done;
        if (plan.first(i) + done <= plan.last(i)) {
          resumed_ranges.push_back(fmt::format("bytes={}-{}", plan.first(i) + done, plan.last(i)));
        }
      }
    } else {
      ASSERT_EQ(recorded->done.size(), 1u);
      on_disk = recorded->done[0];
      EXPECT_TRUE(held == body.substr(0, on_disk));
      resumed_ranges.push_back(fmt::format("bytes={}-", on_disk));
    }
    // Every byte reported before the pause is on disk and in the record; none was reported and
    // then lost.
    EXPECT_EQ(reported_.load(), on_disk);
    EXPECT_LT(on_disk, size);
    // However long the pause, nothing more is asked or sent; a short look.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(server_.body_bytes("/file.bin"), sent);
    EXPECT_EQ(server_.requests().size(), asked);

    control_->resume();
    auto result = running.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(target_is(body));
    EXPECT_EQ(reported_.load(), size);  // no byte counted twice
    std::vector<std::string> after = ranges();
    // Drops the requests sent before the pause, leaving the resume's probe first.
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(asked));
    // The probe stays in front; only the segment ranges, which may come in any order, are sorted.
    std::sort(after.begin() + 1, after.end());
    std::sort(resumed_ranges.begin() + 1, resumed_ranges.end());
    EXPECT_EQ(after, resumed_ranges);
    EXPECT_TRUE(log("WARN").empty());
  }
}

// Accepts every message and keeps it; the mutex guards messages against progress calls from
// several threads.
class RecordingChannel final : public ProgressChannel {
 public:
  bool send(const std::string& json) override {
    std::lock_guard lock(mutex);
    messages.push_back(json);
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

// clock_ never moves, so the reporter's throttle holds every message after the first.
TEST_F(DownloadEngineTest, ProgressReachesTheReporter) {
  const std::string body = test::random_bytes(8 * kMiB);
  server_.serve("/file.bin", body);
  auto channel = std::make_shared<RecordingChannel>();
  const ProgressReporter reporter = new_progress_reporter(channel, clock_);
  std::uint64_t sum = 0;
  const auto started = clock_.now();
  auto result = download([&](std::uint64_t n) {
    sum += n;
    // The C++ text has one backslash; the JSON doubles it, which matches the raw string checked
    // below.
    report_download_progress(reporter, "Data\\file.bin", sum, body.size(), 0, 1, started);
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(sum, body.size());
  // The clock stands still, so the throttle lets exactly the first message by.
  ASSERT_EQ(channel->messages.size(), 1u);
  EXPECT_TRUE(channel->messages[0].starts_with(R"({"text":"Data\\file.bin","percent":)"))
      << channel->messages[0];
}

// A plain failure is not a cancel. A failure that follows a cancel made mid-request is reported as
// a cancel, and so is a later run started with the same, still cancelled, control.
TEST_F(DownloadEngineTest, ACancelEndsAsACancelAndAFailureAsAFailure) {
  server_.on_get("/file.bin", [](const Request&) { return Response{500, "down", {}}; });
  auto failed = download();
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().is_cancelled()) << failed.error();

  // The request that the cancel interrupts fails with a text of its own.
  server_.on_get("/file.bin", [this](const Request& request) {
    if (request.header("Range").empty()) control_->cancel();
    return Response{500, "down", {}};
  });
  auto interrupted = download();
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_TRUE(interrupted.error().is_cancelled());
  auto cancelled = download();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

}  // namespace
}  // namespace tolm::files
