/*
 * Tests download_segment, which fetches one byte range of a target file described by a SegmentTask
 * and records its progress in a shared DoneList and the side state file. The fixture makes the
 * target at full size, serves it from a LoopbackServer, and gives each task a ManualClock, a
 * shared RunControl, a ProgressHolder that sums reported bytes into reported_, and a DoneList
 * preset with the segment's stored count. Each test then checks the Range headers the server saw,
 * the warnings in the log, the bytes on disk, the reported total and the saved record. Resuming,
 * refused answers, wrong or short ranges, cancellation, resets and a missing callback are covered.
 */
#include "files/segment_download.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "download_fixtures.hpp"
#include "files/download_state.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::LoopbackServer;
using test::Request;
using test::Response;
using test::TempDir;

// Four MiB, one segment in these tests; two segments make the 8388608-byte files.
constexpr std::uint64_t kLength = 4'194'304;

class SegmentDownloadTest : public ::testing::Test {
 protected:
  // The log goes under the temporary directory so that warnings() can read it back.
  void SetUp() override { base::init_log(dir_ / "logs"); }

  // A partial file of full size: `prefix` at its start, zeros after it.
  void make_target(std::uint64_t total, const std::string& prefix = "") {
    // Writing the prefix and then resizing pads with zeros up to total: "kept" followed by 4194300
    // zero bytes.
    test::write_file(target_, prefix);
    fs::resize_file(target_, total);
  }

  // already is the segment's stored count, so bytes 0-4194303 with already 1000 should be asked
  // from byte 1000. Only the entry at index is set in a DoneList of count entries; the others
  // start at zero.
  SegmentTask task(std::uint64_t first, std::uint64_t last, std::uint64_t total,
                   std::uint64_t already, std::size_t index = 0, std::size_t count = 1) {
    auto client = download_http_client();
    EXPECT_TRUE(client.has_value());
    done_->counts.assign(count, 0);
    done_->counts[index] = already;
    return SegmentTask{server_.url("/f"),
                       target_,
                       *client,
                       control_,
                       progress_,
                       done_,
                       first,
                       last,
                       total,
                       index,
                       &clock_};
  }

  // Every request's Range header, in the order the server received the requests.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.header("Range"));
    return out;
  }

  // Only the text after "[WARN] ", in order, so whole messages can be compared.
  std::vector<std::string> warnings() const { return test::log_messages(dir_ / "logs", "WARN"); }

  // Keeps requests to the loopback server from going through any proxy named in the environment.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  TempDir dir_;
  fs::path target_ = dir_ / "f.download";
  LoopbackServer server_;
  base::ManualClock clock_;
  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
  std::atomic<std::uint64_t> reported_{0};
  // Each reported increment is added to reported_, so it ends up as the bytes the segment reported
  // in this run.
  std::shared_ptr<ProgressHolder> progress_ =
      std::make_shared<ProgressHolder>([this](std::uint64_t n) { reported_ += n; });
  std::shared_ptr<DoneList> done_ = std::make_shared<DoneList>();
};

// The stored count equals the segment's length, so there is nothing left to fetch and not even one
// request goes out.
TEST_F(SegmentDownloadTest, ACompleteSegmentSendsNoRequest) {
  make_target(kLength);
  auto result = download_segment(task(0, kLength - 1, kLength, kLength));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SegmentDownloadTest, ResumesFromItsStoredCountAndKeepsTheBytesBefore) {
  const std::string body = test::random_bytes(2 * kLength);
  server_.serve("/f", body);
  // The first 1000 bytes are 'X' rather than the body's, which shows they are kept, not fetched
  // again.
  make_target(body.size(), std::string(1000, 'X'));

  auto result = download_segment(task(0, kLength - 1, body.size(), 1000, 0, 2));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-4194303"});
  const std::string bytes = test::file_bytes(target_);
  EXPECT_EQ(bytes.substr(0, 1000), std::string(1000, 'X'));
  EXPECT_TRUE(bytes.substr(1000, kLength - 1000) == body.substr(1000, kLength - 1000));
  EXPECT_EQ(bytes.substr(kLength), std::string(kLength, '\0'));  // the other segment's range
  // Only this run's bytes are reported: 4194304 - 1000 = 4193304.
  EXPECT_EQ(reported_.load(), kLength - 1000);
  EXPECT_EQ(done_->counts, (std::vector<std::uint64_t>{kLength, 0}));
  // The saved record has the whole file's total and both counts: the finished first segment and
  // the untouched second.
  EXPECT_EQ(load_partial_state(target_), (PartialState{2 * kLength, {kLength, 0}}));
}

TEST_F(SegmentDownloadTest, ATwoHundredAnswerIsRefusedThreeTimesAndNeverWritten) {
  const std::string body = test::random_bytes(kLength);
  // A server that ignores Range: each attempt's 200 is refused before anything is written.
  server_.on_get("/f", [&body](const Request&) { return Response{200, body, {}}; });
  make_target(kLength, "kept");

  auto result = download_segment(task(0, kLength - 1, kLength, 0));
  ASSERT_FALSE(result.has_value());
  const std::string error = "Сегмент вернул HTTP 200 OK (ожидался 206)";
  EXPECT_EQ(result.error(), "Сегмент 0-4194303: " + error);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "download: сегмент 0-4194303, попытка 1/3: " + error,
                            "download: сегмент 0-4194303, попытка 2/3: " + error,
                            "download: сегмент 0-4194303, попытка 3/3: " + error,
                        }));
  // Three requests, one per attempt, matching the 1/3 to 3/3 in the warnings.
  EXPECT_EQ(server_.count("/f"), 3u);
  // The prefix and the zero after it survive, so nothing of the 200 body reached the file; no
  // record is saved and no bytes are reported.
  EXPECT_EQ(test::file_bytes(target_).substr(0, 5), std::string("kept\0", 5));
  EXPECT_FALSE(fs::exists(partial_state_path(target_)));
  EXPECT_EQ(reported_.load(), 0u);
}

TEST_F(SegmentDownloadTest, ARangeThatStartsElsewhereIsAFailedAttempt) {
  const std::string body = test::random_bytes(2 * kLength);
  int answers = 0;
  server_.on_get("/f", [&](const Request& request) {
    // First the start of the file, whatever was asked; then the honest range.
    if (answers++ == 0) {
      return Response{206, body.substr(0, kLength), {{"Content-Range", "bytes 0-4194303/8388608"}}};
    }
    return test::range_answer(body, request);
  });
  make_target(body.size());

  // The second of two segments, bytes 4194304-8388607, so the first answer's Content-Range names
  // the wrong start.
  auto result = download_segment(task(kLength, 2 * kLength - 1, body.size(), 0, 1, 2));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "download: сегмент 4194304-8388607, попытка 1/3: Сегмент вернул "
                            "Content-Range 'bytes 0-4194303/8388608' (ожидался "
                            "'bytes 4194304-8388607/8388608')"});
  // The second attempt filled the segment, while the first half stays zero, so the misplaced range
  // was never written.
  EXPECT_TRUE(test::file_bytes(target_).substr(kLength) == body.substr(kLength));
  EXPECT_EQ(test::file_bytes(target_).substr(0, kLength), std::string(kLength, '\0'));
}

TEST_F(SegmentDownloadTest, AShortRangeAnswerIsAFailedAttemptThatResumesAfterItsBytes) {
  const std::string body = test::random_bytes(kLength);
  bool shortened = false;
  server_.on_get("/f", [&](const Request& request) {
    Response answer = test::range_answer(body, request);
    if (!shortened) {
      // A well-formed 206 that announces and sends less than was asked.
      shortened = true;
      // Body and header shrink together, so the answer is consistent in itself and only its length
      // against the asked range marks it as short.
      answer.body.resize(1000);
      answer.headers["Content-Range"] = "bytes 0-999/4194304";
    }
    return answer;
  });
  make_target(kLength);

  auto result = download_segment(task(0, kLength - 1, kLength, 0));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The retry resumes at byte 1000, right after the bytes the short answer did deliver.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-4194303", "bytes=1000-4194303"}));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "download: сегмент 0-4194303, попытка 1/3: Ответ короче ожидаемого: "
                            "получено 1000 из 4194304 байт"});
  EXPECT_TRUE(test::file_bytes(target_) == body);
}

TEST_F(SegmentDownloadTest, AnotherAttemptStartsFromTheLastSavedCount) {
  // With a clock that never moves nothing is saved before the body's end, so
  // the retry asks for the whole range again; with a clock that passes a
  // second at every reading each chunk is saved, and the retry asks only for
  // what had not arrived.
  const std::string body = test::random_bytes(kLength);
  for (const bool saves_every_chunk : {false, true}) {
    SCOPED_TRACE(saves_every_chunk);
    // Each pass starts with no recorded requests, so ranges() sees only its own two.
    server_.clear_requests();
    server_.serve("/f", body);
    // The fault cuts an answer off after 300000 bytes, which makes exactly one retry.
    server_.add_fault("/f", Fault::short_body(300'000));
    // Rewriting the target resets it to zeros, so the second pass cannot rely on the first pass's
    // bytes.
    make_target(kLength);
    test::StepClock step_clock;
    SegmentTask segment = task(0, kLength - 1, kLength, 0);
    // Only the clock differs between the passes: the fixture's ManualClock or the StepClock.
    if (saves_every_chunk) segment.clock = &step_clock;

    auto result = download_segment(segment);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto asked = ranges();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], saves_every_chunk ? "bytes=300000-4194303" : "bytes=0-4194303");
    EXPECT_TRUE(test::file_bytes(target_) == body);
  }
}

TEST_F(SegmentDownloadTest, AFailureWhileCancelledEndsAtOnceWithoutRetry) {
  server_.on_get("/f", [this](const Request&) {
    // Cancelling inside the request makes the attempt fail while the run is cancelled.
    control_->cancel();
    return Response{500, "down", {}};
  });
  make_target(kLength);
  auto result = download_segment(task(0, kLength - 1, kLength, 0));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Операция отменена");
  // One request and no warning: the cancel ends the segment before any retry or log line.
  EXPECT_EQ(server_.count("/f"), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(SegmentDownloadTest, ResetsAreRetriedAtOnceAndNamedInTheWarning) {
  const std::string body = test::random_bytes(kLength);
  server_.serve("/f", body);
  // The first connection is reset.
  server_.add_fault("/f", Fault::reset());
  make_target(kLength);
  auto result = download_segment(task(0, kLength - 1, kLength, 0));
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("download: сегмент 0-4194303, попытка 1/3: Запрос сегмента: "))
      << warned[0];
  // Nothing was slept, so the attempt after a reset starts without a wait.
  EXPECT_EQ(clock_.slept(), base::Clock::duration::zero());
  EXPECT_TRUE(test::file_bytes(target_) == body);
}

TEST_F(SegmentDownloadTest, WithoutACallbackNothingIsReported) {
  const std::string body = test::random_bytes(kLength);
  server_.serve("/f", body);
  make_target(kLength);
  // A holder built without a callback; the bytes are still written in full.
  progress_ = std::make_shared<ProgressHolder>();
  auto result = download_segment(task(0, kLength - 1, kLength, 0));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(reported_.load(), 0u);
  EXPECT_TRUE(test::file_bytes(target_) == body);
}

}  // namespace
}  // namespace tolm::files
