// The update check, its snooze and the three update commands over a scripted
// program updater and a manual clock.
#include "shell/updates/updater.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace tolm::test {
namespace {

using namespace std::chrono_literals;

// What the fake feed offers and how the fake updater behaves.
struct Script {
  // Guards every field below; the async install and the loop's predicate reach them from other
  // threads.
  std::mutex mutex;
  // Makes the updater factory itself fail, before any check runs; the log and errors show it under
  // the "init" stage.
  std::optional<std::string> init_error;
  // Checked before `release`, so a failing check wins even when a release is set.
  std::optional<std::string> check_error;
  std::optional<std::string> release;  // version offered, none: up to date
  std::optional<std::string> install_error;
  // Versions handed to download_and_install, in call order.
  std::vector<std::string> installed;
  int checks = 0;
  // Manual-clock time of each check, used to measure the loop's delays.
  std::vector<base::Clock::steady_time> check_times;
  // When set, check() waits until `release_gate` is opened.
  bool hold_check = false;
  // Set by the test under the mutex, then notified, to let a held check go on.
  bool gate_open = false;
  // True while a check is blocked, so the test knows another thread is inside the check, with the
  // update still marked busy.
  bool in_check = false;
  // One condition variable is used both ways: by check() to announce it is held, and by the test
  // to open the gate.
  std::condition_variable changed;
};

class FakeUpdater final : public shell::ProgramUpdater {
 public:
  FakeUpdater(Script& script, const base::Clock& clock) : script_(script), clock_(clock) {}

  Result<std::optional<shell::ProgramRelease>> check() override {
    std::unique_lock lock(script_.mutex);
    // The count and time are recorded before any hold or error, so failed and held checks count
    // too.
    ++script_.checks;
    script_.check_times.push_back(clock_.now());
    if (script_.hold_check) {
      script_.in_check = true;
      script_.changed.notify_all();
      // The wait releases the mutex while blocked, letting the test lock it to read in_check and
      // open the gate.
      script_.changed.wait(lock, [&] { return script_.gate_open; });
      script_.in_check = false;
    }
    if (script_.check_error) return fail(*script_.check_error);
    if (!script_.release) return std::optional<shell::ProgramRelease>();
    return std::optional<shell::ProgramRelease>(shell::ProgramRelease{*script_.release, "", ""});
  }

  Status download_and_install(const shell::ProgramRelease& release) override {
    std::lock_guard lock(script_.mutex);
    if (script_.install_error) return fail(*script_.install_error);
    script_.installed.push_back(release.version);
    return {};
  }

 private:
  Script& script_;
  const base::Clock& clock_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // `state` is built after `script` and `clock` and `host` after `evals` and `restarts`; the
  // factory reads init_error under the lock and builds a new FakeUpdater on each call.
  UpdaterTest()
      : state([this]() -> Result<std::unique_ptr<shell::ProgramUpdater>> {
          std::lock_guard lock(script.mutex);
          if (script.init_error) return fail(*script.init_error);
          return std::make_unique<FakeUpdater>(script, clock);
        }),
        host{clock, [this](const std::string& script_text) { evals.push_back(script_text); },
             [this] { ++restarts; }} {
    base::init_log(temp.path());
  }

  void offer(std::optional<std::string> version) {
    std::lock_guard lock(script.mutex);
    script.release = std::move(version);
  }

  // Reads the raw pending version under its mutex, unlike get_pending_update, which also hides a
  // snoozed version.
  std::optional<std::string> pending() {
    std::lock_guard lock(state.pending_mutex);
    return state.pending;
  }

  // "[LEVEL] message" of each updater line written since the last call.
  std::vector<std::string> new_log_lines() {
    std::vector<std::string> lines;
    // Rereads the whole log each call. Every line counts toward seen_lines_, but only lines with
    // "updater:" are kept.
    std::istringstream in(read_file(temp.path() / "launcher.log"));
    std::size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      if (index < seen_lines_ || line.find("updater:") == std::string::npos) continue;
      // Drops everything before the first " [", so "<prefix> [INFO] updater: x" becomes "[INFO]
      // updater: x".
      lines.push_back(line.substr(line.find(" [") + 1));
    }
    // The next call starts after the last line read here, so each call sees only lines written
    // since.
    seen_lines_ = index;
    return lines;
  }

  TempDir temp;
  base::ManualClock clock;
  Script script;
  shell::UpdaterState state;
  std::vector<std::string> evals;
  int restarts = 0;
  shell::UpdateHost host;

 private:
  std::size_t seen_lines_ = 0;
};

std::string event_for(std::string_view version) {
  return shell::shell_update_script(version);
}

TEST_F(UpdaterTest, PassAnnouncesANewerReleaseEveryTime) {
  offer("0.1.17");
  // A second pass with the same release announces it again; passes do not skip what they have
  // already announced.
  shell::run_update_check_pass(state, host);
  shell::run_update_check_pass(state, host);
  EXPECT_EQ(pending(), "0.1.17");
  EXPECT_EQ(evals, (std::vector<std::string>{event_for("0.1.17"), event_for("0.1.17")}));
  EXPECT_EQ(evals[0],
            "window.dispatchEvent(new CustomEvent('tolm:shell-update',"
            "{detail:{version:\"0.1.17\"}}));");
  EXPECT_EQ(new_log_lines(),
            (std::vector<std::string>{"[INFO] updater: найдено 0.1.17 → уведомление UI",
                                      "[INFO] updater: найдено 0.1.17 → уведомление UI"}));
  EXPECT_FALSE(state.busy.load());
}

TEST_F(UpdaterTest, PassWithoutReleaseClearsPending) {
  set_pending_update(state, "0.1.17");
  offer(std::nullopt);
  // No release clears a version left pending from before, and nothing is evaluated.
  shell::run_update_check_pass(state, host);
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_TRUE(evals.empty());
  EXPECT_EQ(new_log_lines(), (std::vector<std::string>{"[INFO] updater: актуально"}));
}

TEST_F(UpdaterTest, FailedPassesAreLoggedAndChangeNothing) {
  set_pending_update(state, "0.1.17");
  script.init_error = "нет ключа";
  // A failing factory and a failing check are both logged as warnings with their stage prefix, and
  // the pending version survives both.
  shell::run_update_check_pass(state, host);
  script.init_error.reset();
  script.check_error = "Запрос x: HTTP 503 Service Unavailable";
  shell::run_update_check_pass(state, host);
  EXPECT_EQ(pending(), "0.1.17");
  EXPECT_TRUE(evals.empty());
  EXPECT_FALSE(state.busy.load());
  EXPECT_EQ(new_log_lines(), (std::vector<std::string>{
                                 "[WARN] updater: init: нет ключа",
                                 "[WARN] updater: check: Запрос x: HTTP 503 Service Unavailable"}));
}

TEST_F(UpdaterTest, DismissedVersionIsSnoozedForTenMinutesThenShownAgain) {
  offer("0.1.17");
  shell::run_update_check_pass(state, host);
  EXPECT_EQ(shell::get_pending_update(state, clock), "0.1.17");
  // Discards the pass's own log line so the next read shows only the dismissal.
  new_log_lines();

  shell::dismiss_update(state, clock);
  EXPECT_EQ(shell::get_pending_update(state, clock), std::nullopt);
  EXPECT_EQ(new_log_lines(),
            (std::vector<std::string>{"[INFO] updater: 0.1.17 скрыто пользователем (snooze)"}));

  evals.clear();
  // 599 s into a 600 s snooze the pass still finds 0.1.17, but it only logs it and neither sets it
  // pending nor announces it.
  clock.advance(599s);
  shell::run_update_check_pass(state, host);
  EXPECT_TRUE(evals.empty());
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(new_log_lines(),
            (std::vector<std::string>{"[INFO] updater: 0.1.17 отложено (snooze)"}));

  // At the end of the snooze itself it is over.
  clock.advance(1s);
  shell::run_update_check_pass(state, host);
  EXPECT_EQ(evals, (std::vector<std::string>{event_for("0.1.17")}));
  EXPECT_EQ(shell::get_pending_update(state, clock), "0.1.17");
}

TEST_F(UpdaterTest, ANewerReleaseIsAnnouncedAtOnceWhileTheOldOneIsSnoozed) {
  offer("0.1.17");
  shell::run_update_check_pass(state, host);
  shell::dismiss_update(state, clock);
  // The snooze holds only for the version that was dismissed, so 0.1.18 is announced right away.
  offer("0.1.18");
  evals.clear();
  shell::run_update_check_pass(state, host);
  EXPECT_EQ(evals, (std::vector<std::string>{event_for("0.1.18")}));
  EXPECT_EQ(shell::get_pending_update(state, clock), "0.1.18");
}

TEST_F(UpdaterTest, PendingSnoozedVersionReadsAsNull) {
  offer("0.1.17");
  shell::run_update_check_pass(state, host);
  shell::dismiss_update(state, clock);
  // Pending again (e.g. set by a pass that raced the dismissal): still hidden.
  set_pending_update(state, "0.1.17");
  // The snooze is applied when the version is read, so a version stored as pending still reads as
  // null until 600 s have passed.
  EXPECT_EQ(shell::get_pending_update(state, clock), std::nullopt);
  clock.advance(600s);
  EXPECT_EQ(shell::get_pending_update(state, clock), "0.1.17");
}

TEST_F(UpdaterTest, DismissWithNothingPendingLogsNothing) {
  // With nothing pending there is no version to snooze: no snooze is stored and nothing is logged.
  shell::dismiss_update(state, clock);
  EXPECT_TRUE(new_log_lines().empty());
  std::lock_guard lock(state.snooze_mutex);
  EXPECT_FALSE(state.snooze.has_value());
}

TEST_F(UpdaterTest, VersionTextReachesThePageIntact) {
  // A quote, a backslash, U+2028 and a Cyrillic letter test the escaping; U+2028 ends a line
  // inside older JavaScript string literals.
  const std::string version = "1.0.0-\"q\\\u2028ж";
  const std::string script_text = shell::shell_update_script(version);
  const std::string prefix =
      "window.dispatchEvent(new CustomEvent('tolm:shell-update',{detail:{version:";
  const std::string suffix = "}}));";
  ASSERT_TRUE(script_text.starts_with(prefix));
  ASSERT_TRUE(script_text.ends_with(suffix));
  const std::string literal =
      script_text.substr(prefix.size(), script_text.size() - prefix.size() - suffix.size());
  // Whatever sits between the prefix and the suffix must parse as strict JSON back to the exact
  // version.
  auto parsed = base::parse_json_strict(literal);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->get<std::string>(), version);
  EXPECT_NE(literal.find("ж"), std::string::npos);  // UTF-8, not escaped
}

TEST_F(UpdaterTest, InstallOfANewerVersionThanExpectedWarnsAndInstallsIt) {
  set_pending_update(state, "0.1.17");
  offer("0.1.18");
  // Install checks again instead of trusting the pending version; finding 0.1.18 where 0.1.17 was
  // expected gives a warning, and the newer one is still installed.
  ASSERT_TRUE(shell::install_update(state, host));
  EXPECT_EQ(script.installed, (std::vector<std::string>{"0.1.18"}));
  EXPECT_EQ(restarts, 1);
  // A successful install clears pending and counts one restart.
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_FALSE(state.busy.load());
  EXPECT_EQ(new_log_lines(), (std::vector<std::string>{
                                 "[WARN] updater: ожидалась 0.1.17, найдена 0.1.18",
                                 "[INFO] updater: установка 0.1.18 по запросу UI",
                                 "[INFO] updater: установлено, перезапуск",
                             }));
}

TEST_F(UpdaterTest, InstallWithoutPendingOrWhileSnoozedInstallsWithoutWarning) {
  offer("0.1.17");
  shell::run_update_check_pass(state, host);
  // A snoozed pending version counts as no expectation, so installing 0.1.17 gives no mismatch
  // warning.
  shell::dismiss_update(state, clock);
  new_log_lines();
  ASSERT_TRUE(shell::install_update(state, host));
  EXPECT_EQ(script.installed, (std::vector<std::string>{"0.1.17"}));
  EXPECT_EQ(new_log_lines(), (std::vector<std::string>{
                                 "[INFO] updater: установка 0.1.17 по запросу UI",
                                 "[INFO] updater: установлено, перезапуск",
                             }));
}

TEST_F(UpdaterTest, InstallFailures) {
  struct Case {
    const char* name;
    // Fields are in the order the case rows below fill them: init_error, check_error, release,
    // install_error.
    std::optional<std::string> init_error, check_error, release, install_error;
    std::string answer;
    std::optional<std::string> pending_after;
  };
  // Every error comes back prefixed with its stage, except "gone", where the check succeeds but
  // finds no release and pending is cleared.
  const std::vector<Case> cases = {
      {"init", "нет ключа", {}, "0.1.17", {}, "init: нет ключа", "0.1.17"},
      {"check", {}, "Запрос x: сбой", "0.1.17", {}, "check: Запрос x: сбой", "0.1.17"},
      {"gone", {}, {}, {}, {}, "Обновление больше не доступно", std::nullopt},
      {"install",
       {},
       {},
       "0.1.17",
       "подпись релиза не сходится с файлом",
       "install: подпись релиза не сходится с файлом",
       "0.1.17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pending is set again for each case because the "gone" case clears it.
    set_pending_update(state, "0.1.17");
    script.init_error = c.init_error;
    script.check_error = c.check_error;
    script.release = c.release;
    script.install_error = c.install_error;
    auto answer = shell::install_update(state, host);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
    EXPECT_EQ(pending(), c.pending_after);
    EXPECT_FALSE(state.busy.load());
    // No case reaches a restart, and busy is released on every failure path.
    EXPECT_EQ(restarts, 0);
  }
  EXPECT_TRUE(script.installed.empty());
}

TEST_F(UpdaterTest, InstallWhileAnotherRunsIsRefusedAndAPassIsSkipped) {
  offer("0.1.17");
  {
    std::lock_guard lock(script.mutex);
    script.hold_check = true;
  }
  // The first install blocks inside its check while holding the busy flag.
  auto first = std::async(std::launch::async, [&] { return shell::install_update(state, host); });
  {
    std::unique_lock lock(script.mutex);
    script.changed.wait(lock, [&] { return script.in_check; });
  }
  // The second install runs while the first is held and is refused at once with the busy error.
  auto second = shell::install_update(state, host);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Обновление уже выполняется");
  new_log_lines();
  // A pass during the install is skipped silently, with no log line, no eval and no check.
  shell::run_update_check_pass(state, host);
  EXPECT_TRUE(new_log_lines().empty());
  EXPECT_TRUE(evals.empty());
  {
    std::lock_guard lock(script.mutex);
    // A single check shows that neither the refused install nor the skipped pass reached the
    // updater.
    EXPECT_EQ(script.checks, 1);
    script.gate_open = true;
  }
  // Notifies after the lock is released so the woken check can take the mutex at once.
  script.changed.notify_all();
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(state.busy.load());
}

TEST_F(UpdaterTest, LoopChecksAfterThreeSecondsThenEveryMinute) {
  offer("0.1.17");
  const auto start = clock.now();
  // The predicate runs under the script mutex and stops the loop once four checks have happened.
  shell::run_update_check_loop(state, host, [&] {
    std::lock_guard lock(script.mutex);
    return script.checks >= 4;
  });
  std::lock_guard lock(script.mutex);
  ASSERT_EQ(script.check_times.size(), 4u);
  // 3 s before the first check, then 60 s between checks: 3, 63, 123 and 183 s.
  EXPECT_EQ(script.check_times[0] - start, 3s);
  EXPECT_EQ(script.check_times[1] - start, 63s);
  EXPECT_EQ(script.check_times[3] - start, 183s);
  // Each of the four passes finds the release and announces it.
  EXPECT_EQ(evals.size(), 4u);
}

TEST_F(UpdaterTest, LoopGoesOnAfterFailedPasses) {
  script.check_error = "сбой";
  shell::run_update_check_loop(state, host, [&] {
    std::lock_guard lock(script.mutex);
    // After two failed checks the predicate clears the error and offers a release, so the third
    // check succeeds.
    if (script.checks == 2) script.check_error.reset(), script.release = "0.1.17";
    return script.checks >= 3;
  });
  EXPECT_EQ(script.checks, 3);
  EXPECT_EQ(pending(), "0.1.17");
  // The second failure's warning is the same text: only counted.
  EXPECT_EQ(new_log_lines(), (std::vector<std::string>{
                                 "[WARN] updater: check: сбой",
                                 "[INFO] updater: найдено 0.1.17 → уведомление UI",
                             }));
}

}  // namespace
}  // namespace tolm::test
