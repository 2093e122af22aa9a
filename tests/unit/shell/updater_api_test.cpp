// The updater module: a check gives an update by id, its download reports
// progress on the call's channel, install puts it in place and restarts.
#include "shell/page_api/updater_api.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "page_api_fixture.hpp"
#include "shell/updates/updater.hpp"

namespace tolm::shell {
namespace {

using base::Json;
using namespace std::chrono_literals;

// What the fake updaters of one test saw and do.
struct Script {
  // Guards nothing in these tests: every fake here runs on the test's own thread.
  std::mutex mutex;
  // Version the fake check offers; resetting it makes the check answer no release, which the API
  // returns as JSON null.
  std::optional<std::string> offered = "0.2.0";
  // Parts of the download: length, then the time the next one takes.
  std::vector<std::pair<std::uint64_t, base::Clock::duration>> parts;
  // Passed unchanged as the second argument of every progress call, so the page's Started event
  // carries it as contentLength whatever the parts add up to.
  std::optional<std::uint64_t> total;
  // Checked only after every part has been reported, so a failing download still sends its
  // progress first.
  std::optional<std::string> download_error;
  // Counts install() calls on staged releases, so it shows whether the API put a download in
  // place.
  int installed = 0;
  // Raised in each FakeStaged constructor and lowered in its destructor, so it tells how many
  // staged downloads the API still holds.
  int staged_alive = 0;
};

class FakeStaged final : public StagedRelease {
 public:
  explicit FakeStaged(Script& script) : script_(script) { ++script_.staged_alive; }
  ~FakeStaged() override { --script_.staged_alive; }
  Status install() override {
    ++script_.installed;
    return {};
  }

 private:
  Script& script_;
};

// download_and_install fails on purpose, so any command that succeeds must go through download()
// and then the staged release's install().
class FakeUpdater final : public ProgramUpdater {
 public:
  FakeUpdater(Script& script, base::ManualClock& clock) : script_(script), clock_(clock) {}
  Result<std::optional<ProgramRelease>> check() override {
    if (!script_.offered) return std::optional<ProgramRelease>();
    return std::optional<ProgramRelease>(ProgramRelease{*script_.offered, "https://d/x", "sig"});
  }
  Status download_and_install(const ProgramRelease&) override { return fail("not used"); }
  Result<std::unique_ptr<StagedRelease>> download(const ProgramRelease&,
                                                  const DownloadProgress& progress) override {
    // Each part is reported before the clock moves on by its duration, so the API's throttle sees
    // the time between one chunk and the next.
    for (const auto& [length, takes] : script_.parts) {
      progress(length, script_.total);
      clock_.advance(takes);
    }
    if (script_.download_error) return fail(*script_.download_error);
    // Each successful download hands over a new FakeStaged that raises staged_alive until the API
    // lets it go.
    return std::unique_ptr<StagedRelease>(std::make_unique<FakeStaged>(script_));
  }

 private:
  Script& script_;
  base::ManualClock& clock_;
};

class UpdaterApiTest : public test::PageApiTest {
 protected:
  // Registers UpdaterState with a factory that builds a fresh FakeUpdater on each call, all
  // sharing this test's script and clock.
  UpdaterApiTest() {
    app->states.manage(
        std::make_shared<UpdaterState>([this]() -> Result<std::unique_ptr<ProgramUpdater>> {
          return std::make_unique<FakeUpdater>(script, clock);
        }));
  }
  UpdaterState& state() { return app->states.get<UpdaterState>(); }
  Json check() { return ok("plugin:updater|check"); }

  Script script;
};

TEST_F(UpdaterApiTest, ACheckAnswersTheNewerReleaseOrNull) {
  const Json found = check();
  // The release id is a resource id that the download, install and resources|close commands take
  // back as "rid".
  EXPECT_TRUE(found.at("rid").is_number_unsigned());
  // The current version comes from the program itself; only "version" comes from script.offered.
  EXPECT_EQ(found.at("currentVersion"), "0.1.16");
  EXPECT_EQ(found.at("version"), "0.2.0");
  script.offered.reset();
  EXPECT_EQ(check(), Json(nullptr));
}

TEST_F(UpdaterApiTest, ADownloadReportsItsProgressOnTheCallsChannelAtMostEvery100ms) {
  script.total = 30;
  // Chunks arrive at 0, 50, 120 and 130 ms. The third is the first to come 100 ms or more after
  // the start, so the three go out as one Progress of 30. The last 5 comes only 10 ms later, so it
  // is held and flushed just before Finished.
  script.parts = {{10, 50ms}, {10, 70ms}, {10, 10ms}, {5, 0ms}};
  const Json rid = check().at("rid");
  auto answer = call("plugin:updater|download", {{"rid", rid}, {"onEvent", channel(44)}});
  ASSERT_TRUE(answer->ok()) << answer->error();
  std::vector<Json> events;
  for (const auto& [id, message] : answer->messages()) {
    EXPECT_EQ(id, 44u);
    events.push_back(message);
  }
  EXPECT_EQ(events, (std::vector<Json>{
                        {{"event", "Started"}, {"data", {{"contentLength", 30}}}},
                        {{"event", "Progress"}, {"data", {{"chunkLength", 30}}}},
                        {{"event", "Progress"}, {"data", {{"chunkLength", 5}}}},
                        {{"event", "Finished"}},
                    }));
  // A plain download keeps its staged release alive in the state without installing it or
  // restarting.
  EXPECT_EQ(script.staged_alive, 1);
  EXPECT_EQ(script.installed, 0);
  EXPECT_FALSE(desktop.restart_requested());
}

TEST_F(UpdaterApiTest, InstallPutsTheDownloadInPlaceAndRestarts) {
  const Json rid = check().at("rid");
  // Install looks for a staged download of the offered version and refuses when there is none.
  EXPECT_EQ(error("plugin:updater|install", {{"rid", rid}}), "Обновление 0.2.0 ещё не загружено");
  set_pending_update(state(), "0.2.0");
  ok("plugin:updater|download", {{"rid", rid}});
  EXPECT_EQ(ok("plugin:updater|install", {{"rid", rid}}), Json(nullptr));
  EXPECT_EQ(script.installed, 1);
  EXPECT_TRUE(desktop.restart_requested());
  EXPECT_FALSE(get_pending_update(state(), clock));
  EXPECT_FALSE(state().busy);
}

TEST_F(UpdaterApiTest, DownloadAndInstallDoesBoth) {
  const Json rid = check().at("rid");
  script.parts = {{1, 0ms}};
  auto answer =
      call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", channel(3)}});
  ASSERT_TRUE(answer->ok()) << answer->error();
  // The last message on channel 3 is Finished, sent before the install and the restart.
  EXPECT_EQ(answer->messages().back().second, Json({{"event", "Finished"}}));
  EXPECT_EQ(script.installed, 1);
  EXPECT_TRUE(desktop.restart_requested());
}

TEST_F(UpdaterApiTest, OneUpdateAtATimeAndFailuresInstallNothing) {
  const Json rid = check().at("rid");
  // Setting the busy flag by hand stands for an update already running; the command refuses
  // without touching it.
  state().busy = true;
  EXPECT_EQ(error("plugin:updater|download", {{"rid", rid}}), "Обновление уже выполняется");
  state().busy = false;
  script.download_error = "подпись не сходится";
  // The download's error comes back prefixed with its stage, and nothing is installed.
  EXPECT_EQ(error("plugin:updater|download_and_install", {{"rid", rid}}),
            "download: подпись не сходится");
  EXPECT_EQ(script.installed, 0);
  EXPECT_FALSE(desktop.restart_requested());
  EXPECT_FALSE(state().busy);
  // Closing the update lets a staged download go.
  script.download_error.reset();
  ok("plugin:updater|download", {{"rid", rid}});
  EXPECT_EQ(script.staged_alive, 1);
  // Closing the release id drops the staged download held in the state, and its FakeStaged
  // destructor runs.
  ok("plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(script.staged_alive, 0);
  // A game window has no updater at all.
  EXPECT_EQ(error_in(test::kGameLabel, "plugin:updater|check"),
            "Command plugin:updater|check not allowed by ACL");
}

}  // namespace
}  // namespace tolm::shell
