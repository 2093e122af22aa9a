// The update commands and the update event through the shell: page calls over
// the command bridge, the event in `main`, the restart request.
#include <gtest/gtest.h>

#include "shell/updates/site_version.hpp"
#include "shell/updates/updater.hpp"
#include "shell/wiring.hpp"
#include "shell_fixture.hpp"

namespace tolm::test {
namespace {

// Offers version_ with an empty URL and signature; its download_and_install succeeds without doing
// anything.
class OfferingUpdater final : public shell::ProgramUpdater {
 public:
  explicit OfferingUpdater(std::optional<std::string> version) : version_(std::move(version)) {}
  Result<std::optional<shell::ProgramRelease>> check() override {
    if (!version_) return std::optional<shell::ProgramRelease>();
    return std::optional<shell::ProgramRelease>(shell::ProgramRelease{*version_, "", ""});
  }
  Status download_and_install(const shell::ProgramRelease&) override { return {}; }

 private:
  std::optional<std::string> version_;
};

class UpdaterCommandsTest : public ShellTest {
 protected:
  UpdaterCommandsTest() {
    manage_states();
    // The factory reads `offered` each time it runs, so resetting it inside a test changes what
    // every later updater offers.
    app->states.manage(std::make_shared<shell::UpdaterState>(
        [this]() -> Result<std::unique_ptr<shell::ProgramUpdater>> {
          return std::make_unique<OfferingUpdater>(offered);
        }));
  }

  shell::UpdaterState& state() { return app->states.get<shell::UpdaterState>(); }

  // Runs a command as the main window from the page's origin and returns its value; a failed or
  // unanswered call fails the test but still returns.
  base::Json call(const std::string& command) {
    auto responder = desktop.invoke("main", "https://tolm.example/", command);
    EXPECT_TRUE(responder->wait());
    EXPECT_TRUE(responder->ok()) << responder->error();
    return responder->value();
  }

  std::optional<std::string> offered = "0.1.17";
};

TEST_F(UpdaterCommandsTest, PassDispatchesTheEventInMainAndThePageReadsIt) {
  // Creates the windows, so the announcement has a main window to run in.
  make_windows();
  shell::run_update_check_pass(state(), shell::update_host(*app));
  // The announcement is evaluated only in the main window; the splash window gets nothing.
  EXPECT_EQ(desktop.fake("main")->evals,
            std::vector<std::string>{"window.dispatchEvent(new CustomEvent('tolm:shell-update',"
                                     "{detail:{version:\"0.1.17\"}}));"});
  EXPECT_TRUE(desktop.fake("splash")->evals.empty());
  EXPECT_EQ(call("shell_get_pending_update"), base::Json("0.1.17"));
  // Dismissing hides the pending version, so the next read answers null.
  EXPECT_EQ(call("shell_dismiss_update"), base::Json(nullptr));
  EXPECT_EQ(call("shell_get_pending_update"), base::Json(nullptr));
}

TEST_F(UpdaterCommandsTest, WithoutMainTheVersionIsStillPending) {
  // No windows exist here, yet the pass still records the version for a later read.
  shell::run_update_check_pass(state(), shell::update_host(*app));
  EXPECT_EQ(call("shell_get_pending_update"), base::Json("0.1.17"));
}

TEST_F(UpdaterCommandsTest, InstallAsksForARestart) {
  make_windows();
  // The command returns null and asks the desktop for a restart; OfferingUpdater's install itself
  // does nothing.
  EXPECT_EQ(call("shell_install_update"), base::Json(nullptr));
  EXPECT_TRUE(desktop.restart_requested());
}

TEST_F(UpdaterCommandsTest, InstallWithoutReleaseRejectsWithThePartText) {
  // With nothing offered, the check inside install finds no release, so the command rejects and no
  // restart is asked for.
  offered.reset();
  auto responder = desktop.invoke("main", "https://tolm.example/", "shell_install_update");
  ASSERT_TRUE(responder->wait());
  EXPECT_FALSE(responder->ok());
  EXPECT_EQ(responder->error(), "Обновление больше не доступно");
  EXPECT_FALSE(desktop.restart_requested());
}

TEST(UpdaterServicesTest, HooksAreFilled) {
  const shell::ShellServices services = shell::default_shell_services();
  // Each hook is a callable, and these expectations check that it is set.
  EXPECT_TRUE(services.manage_updater_state);
  EXPECT_TRUE(services.spawn_update_check_loop);
  EXPECT_TRUE(services.spawn_site_version_watch);
  for (const char* name :
       {"shell_get_pending_update", "shell_dismiss_update", "shell_install_update"}) {
    // Each of the three page commands must be in the shell's command table.
    EXPECT_NE(shell::find_command(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace tolm::test
