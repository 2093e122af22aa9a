#pragma once
// Program update: a background check that tells the page in `main` about a
// newer release ("tolm:shell-update"), and the three commands with which the
// page reads the pending version, dismisses it for 600 s or installs it.
//
// The release feed, the signature check and the install sit behind
// ProgramUpdater (update_feed.hpp holds the real one); what the checks need of
// the windows and of the framework goes through UpdateHost, so all of it runs
// headless.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct App;

// A release that a check found newer than the running program.
struct ProgramRelease {
  std::string version;
  std::string url;        // the build to download
  std::string signature;  // Base64 of its signature file; empty when the feed gave none
};

// A downloaded build whose signature holds, waiting beside the program file;
// dropping it removes the file.
class StagedRelease {
 public:
  virtual ~StagedRelease() = default;
  // Puts the build in place of the program; the error is the display text.
  virtual Status install() = 0;
};

// Told of each part of a download: its length, and the whole length when the
// server gave one.
using DownloadProgress =
    std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class ProgramUpdater {
 public:
  virtual ~ProgramUpdater() = default;
  // No value: no newer release. The error is the display text.
  virtual Result<std::optional<ProgramRelease>> check() = 0;
  // Downloads the build, verifies its signature and installs it. The error is
  // the display text; nothing is installed after a failure.
  virtual Status download_and_install(const ProgramRelease& release) = 0;
  // Downloads and verifies the build without installing it.
  virtual Result<std::unique_ptr<StagedRelease>> download(const ProgramRelease& release,
                                                          const DownloadProgress& progress) {
    (void)release;
    (void)progress;
    return fail("загрузка без установки не поддерживается");
  }
};

// Builds an updater from the application's updater settings; the error is the
// display text.
using UpdaterFactory = std::function<Result<std::unique_ptr<ProgramUpdater>>()>;

inline constexpr std::chrono::seconds kUpdateFirstCheckDelay{3};
inline constexpr std::chrono::seconds kUpdateCheckInterval{60};
inline constexpr std::chrono::seconds kUpdateSnooze{600};

inline constexpr std::string_view kUpdateBusyText = "Обновление уже выполняется";
inline constexpr std::string_view kUpdateGoneText = "Обновление больше не доступно";

struct UpdateSnooze {
  std::string version;
  base::Clock::steady_time until;
};

struct UpdaterState {
  explicit UpdaterState(UpdaterFactory factory) : build_updater(std::move(factory)) {}

  const UpdaterFactory build_updater;

  std::mutex pending_mutex;
  std::optional<std::string> pending;  // guarded by pending_mutex

  std::mutex snooze_mutex;
  std::optional<UpdateSnooze> snooze;  // guarded by snooze_mutex

  // A check pass or an install is running.
  std::atomic<bool> busy{false};
};

// What update checks need of the application.
struct UpdateHost {
  base::Clock& clock;
  // Evaluates a script in the web view of `main`; does nothing when there is
  // no `main` and ignores a failed evaluation.
  std::function<void(const std::string& script)> eval_in_main;
  // Asks the framework to end the event loop and start the program anew.
  std::function<void()> restart;
};

// Sets `busy` for the life of one pass or install, when it was free.
class BusyClaim {
 public:
  explicit BusyClaim(std::atomic<bool>& busy) : busy_(busy) {
    bool expected = false;
    claimed_ = busy_.compare_exchange_strong(expected, true);
  }
  ~BusyClaim() {
    if (claimed_) busy_.store(false);
  }
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  std::atomic<bool>& busy_;
  bool claimed_ = false;
};

bool is_update_snoozed(UpdaterState& state, const base::Clock& clock, std::string_view version);
void set_pending_update(UpdaterState& state, std::optional<std::string> version);
// "window.dispatchEvent(new CustomEvent('tolm:shell-update',{detail:{version:"…"}}));"
std::string shell_update_script(std::string_view version);
void emit_shell_update(UpdaterState& state, const UpdateHost& host, const std::string& version);

// One check pass; skipped silently while another pass or an install runs.
void run_update_check_pass(UpdaterState& state, const UpdateHost& host);
// 3 s, then a pass every 60 s. Returns only when `stop` turns true (tests).
void run_update_check_loop(UpdaterState& state, const UpdateHost& host,
                           const std::function<bool()>& stop = {});

// The command bodies' work: the pending version unless snoozed; dismissing
// the pending version; installing what a fresh check finds.
std::optional<std::string> get_pending_update(UpdaterState& state, const base::Clock& clock);
void dismiss_update(UpdaterState& state, const base::Clock& clock);
Status install_update(UpdaterState& state, const UpdateHost& host);

// The shell's side: the host over the application's windows, the commands,
// the managed state and the background task.
UpdateHost update_host(App& app);
Answer shell_get_pending_update_command(App& app, const CallContext&, const NoArgs&);
Answer shell_dismiss_update_command(App& app, const CallContext&, const NoArgs&);
Answer shell_install_update_command(App& app, const CallContext&, const NoArgs&);
// Hands over the UpdaterState with the release-feed updater of the
// application's settings.
void manage_updater_state(App& app);
// Spawns run_update_check_loop on the application's runtime.
void spawn_update_check_loop(App& app);

}  // namespace tolm::shell
