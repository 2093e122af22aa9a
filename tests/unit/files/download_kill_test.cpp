// Kills the download harness (bench/) in the middle of a segmented download,
// starts it again and checks that the second run fetches only what the side
// file had not recorded, and that the result is the source byte for byte.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download_fixtures.hpp"
#include "files/download_engine.hpp"
#include "files/download_state.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

#ifdef TOLM_DOWNLOAD_HARNESS

pid_t start_harness(const std::string& url, const fs::path& target) {
  std::vector<std::string> args = {TOLM_DOWNLOAD_HARNESS, url, target.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(error, 0) << "cannot start " << argv[0];
  return error == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::uint64_t sum(const std::vector<std::uint64_t>& counts) {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

TEST(DownloadKillTest, ARunKilledMidwayIsFinishedByTheNextFromItsRecord) {
  test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir;
  const fs::path target = dir / "big.bin.download";
  test::LoopbackServer server;
  const std::string body = test::random_bytes(16 * 1'048'576, 7);
  const SegmentPlan plan = make_segment_plan(body.size());
  ASSERT_EQ(plan.count, 4u);
  server.serve("/big.bin", body);
  // The probe and every segment of the first run trickle: 800 KiB/s each.
  for (std::uint64_t i = 0; i <= plan.count; ++i) {
    server.add_fault("/big.bin", test::Fault::drip(16'384, milliseconds(20)));
  }

  const pid_t first = start_harness(server.url("/big.bin"), target);
  ASSERT_GT(first, 0);
  // Killed as soon as its side file records some progress.
  std::optional<PartialState> recorded;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    recorded = load_partial_state(target);
    if (recorded && sum(recorded->done) > 0) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(first, SIGKILL);
  const int killed = wait_exit(first);
  ASSERT_TRUE(WIFSIGNALED(killed)) << "the first run ended before it was killed";

  // What the second run will read.
  recorded = load_partial_state(target);
  ASSERT_TRUE(recorded.has_value());
  ASSERT_EQ(recorded->total, body.size());
  ASSERT_EQ(recorded->done.size(), plan.count);
  ASSERT_GT(sum(recorded->done), 0u);
  ASSERT_LT(sum(recorded->done), body.size());
  EXPECT_EQ(fs::file_size(target), body.size());

  // The second run fetches the same file under a second name, so that what
  // the server still sends into the killed run's connections is not counted.
  server.serve("/again/big.bin", body);
  const pid_t second = start_harness(server.url("/again/big.bin"), target);
  ASSERT_GT(second, 0);
  const int finished = wait_exit(second);
  ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0);

  EXPECT_TRUE(test::file_bytes(target) == body);
  EXPECT_FALSE(fs::exists(partial_state_path(target)));
  // The probe's one byte, and for each segment only what was not recorded.
  EXPECT_EQ(server.body_bytes("/again/big.bin"), 1 + body.size() - sum(recorded->done));
  std::vector<std::string> expected = {"bytes=0-0"};
  for (std::uint64_t i = 0; i < plan.count; ++i) {
    if (recorded->done[i] < plan.last(i) - plan.first(i) + 1) {
      expected.push_back(
          fmt::format("bytes={}-{}", plan.first(i) + recorded->done[i], plan.last(i)));
    }
  }
  std::vector<std::string> asked;
  for (const auto& request : server.requests()) {
    if (request.path == "/again/big.bin") asked.push_back(request.header("Range"));
  }
  std::sort(asked.begin(), asked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

// A file below the segmented size comes as one stream through a write buffer.
// Killed at random moments after its record first shows progress, the next
// run asks only for what the record does not cover, and the result is the
// source byte for byte.
TEST(DownloadKillTest, AStreamKilledAtAnyMomentFetchesOnlyWhatItsRecordLacks) {
  test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir;
  test::LoopbackServer server;
  const std::string body = test::random_bytes(6 * 1'048'576, 8);
  ASSERT_LT(body.size(), kSegmentedThreshold);
  std::mt19937 random(18);
  for (int round = 0; round < 6; ++round) {
    const auto extra = milliseconds(std::uniform_int_distribution<int>(0, 1500)(random));
    SCOPED_TRACE(
        fmt::format("round {}: killed {} ms after the first record", round, extra.count()));
    const fs::path target = dir / fmt::format("f{}.bin.download", round);
    const std::string first_path = fmt::format("/f{}.bin", round);
    const std::string again_path = fmt::format("/again/f{}.bin", round);
    server.serve(first_path, body);
    // The probe passes; the body trickles at about 800 KiB/s.
    server.add_fault(first_path, test::Fault::drip(16'384, milliseconds(20)).only_for_range(""));

    const pid_t first = start_harness(server.url(first_path), target);
    ASSERT_GT(first, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto recorded = load_partial_state(target);
      if (recorded && sum(recorded->done) > 0) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(extra);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(wait_exit(first))) << "the first run ended before it was killed";

    const auto recorded = load_partial_state(target);
    ASSERT_TRUE(recorded.has_value());
    ASSERT_EQ(recorded->done.size(), 1u);
    const std::uint64_t kept = recorded->done[0];
    ASSERT_GT(kept, 0u);
    // Never more than the file holds.
    EXPECT_GE(fs::file_size(target), kept);

    server.serve(again_path, body);
    const pid_t second = start_harness(server.url(again_path), target);
    ASSERT_GT(second, 0);
    const int finished = wait_exit(second);
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0);
    EXPECT_TRUE(test::file_bytes(target) == body);
    EXPECT_FALSE(fs::exists(partial_state_path(target)));
    // The probe's one byte and what the record did not cover.
    EXPECT_EQ(server.body_bytes(again_path), 1 + body.size() - kept);
  }
}

#else

TEST(DownloadKillTest, NeedsTheHarness) {
  FAIL() << "the download harness is not built: the top-level CMakeLists.txt needs "
            "add_subdirectory(bench)";
}

#endif

}  // namespace
}  // namespace tolm::files
