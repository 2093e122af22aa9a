/*
 * Page-driven program updates in three steps: check builds an updater through UpdaterState, asks
 * it for a release, and keeps both in a page resource whose id goes back to the page. download
 * fetches that release into a StagedRelease kept in the same resource, streaming progress on an
 * optional channel; install takes the staged release out, installs it, clears the pending update
 * and restarts. Download and install run under the UpdaterState busy claim, so only one update job
 * at a time runs across all windows.
 */
#include "shell/page_api/updater_api.hpp"

#include <mutex>

#include "base/log.hpp"
#include "shell/app.hpp"
#include "shell/page_api/page_resources.hpp"
#include "shell/updates/updater.hpp"

namespace tolm::shell {

namespace {

// Keeps the updater that found the release so the same one downloads it; bytes() is not
// overridden, so it counts nothing against the window's byte budget.
class UpdateResource final : public PageResource {
 public:
  UpdateResource(std::unique_ptr<ProgramUpdater> updater_in, ProgramRelease release_in)
      : updater(std::move(updater_in)), release(std::move(release_in)) {}

  const std::unique_ptr<ProgramUpdater> updater;
  const ProgramRelease release;
  std::mutex mutex;
  std::unique_ptr<StagedRelease> staged;  // guarded by mutex
};

Result<UpdaterState*> updater_state(App& app) {
  auto* state = app.states.find<UpdaterState>();
  // Missing state and a state without a builder both answer "недоступно".
  if (state == nullptr || !state->build_updater) return fail("Обновление программы недоступно");
  return state;
}

Result<std::shared_ptr<UpdateResource>> update_arg(App& app, const CommandCall& call) {
  TOLM_TRY(rid, call.args.u32("rid"));
  return page_resources(app).get<UpdateResource>(call.label, *rid);
}

Answer check_body(App& app, const CommandCall& call) {
  TOLM_TRY(state, updater_state(app));
  TOLM_TRY(updater, (*state)->build_updater());
  TOLM_TRY(release, (*updater)->check());
  // With no newer release the answer is null and no resource is made.
  if (!*release) return base::Json(nullptr);
  // Copied before the release is moved into the resource.
  const std::string version = (*release)->version;
  TOLM_TRY(rid,
           page_resources(app).add(call.label, std::make_shared<UpdateResource>(
                                                   std::move(*updater), std::move(**release))));
  return base::Json{{"rid", *rid},
                    {"currentVersion", app.context ? app.context->config.version_text : ""},
                    {"version", version}};
}

// Sends progress on the call's channel, a message per 100 ms at most.
class ProgressSender {
 public:
  ProgressSender(App& app, platform::Channel channel) : app_(app), channel_(std::move(channel)) {}

  // The first piece sends Started with the total length, or null when it is unknown; later pieces
  // add up and go out as one Progress message once kUpdateProgressInterval has passed since the
  // last send. With the 100 ms interval and 10-byte pieces every 30 ms, the first Progress goes
  // out at 120 ms with chunkLength 50.
  void part(std::uint64_t length, std::optional<std::uint64_t> total) {
    if (!started_) {
      started_ = true;
      send({{"event", "Started"},
            {"data", {{"contentLength", total ? base::Json(*total) : base::Json(nullptr)}}}});
      last_ = app_.clock.now();
    }
    pending_ += length;
    if (app_.clock.now() - last_ >= kUpdateProgressInterval) flush();
  }

  void finish() {
    // A download that gave no pieces still sends Started, with a null length, before Finished.
    if (!started_) part(0, std::nullopt);
    flush();
    send({{"event", "Finished"}});
  }

 private:
  void flush() {
    if (pending_ == 0) return;
    send({{"event", "Progress"}, {"data", {{"chunkLength", pending_}}}});
    pending_ = 0;
    last_ = app_.clock.now();
  }
  // Send failures are ignored, so a closed channel does not stop the download.
  void send(const base::Json& message) { (void)channel_.send(message); }

  App& app_;
  platform::Channel channel_;
  bool started_ = false;
  std::uint64_t pending_ = 0;
  base::Clock::steady_time last_{};
};

Status download(App& app, const CommandCall& call, UpdateResource& update) {
  TOLM_TRY(channel, call.args.optional_channel_id("onEvent"));
  // Held for the whole download so that install cannot take the staged release while it is being
  // replaced.
  std::lock_guard lock(update.mutex);
  std::optional<ProgressSender> progress;
  if (*channel) progress.emplace(app, platform::Channel(call.responder, **channel));
  base::log_info("updater: загрузка {} по запросу окна {}", update.release.version, call.label);
  auto staged = update.updater->download(
      update.release, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        if (progress) progress->part(length, total);
      });
  // On failure no Finished is sent and any earlier staged release stays.
  if (!staged) return fail("download: {}", staged.error());
  update.staged = std::move(*staged);
  if (progress) progress->finish();
  return {};
}

Status install(App& app, UpdateResource& update) {
  std::unique_ptr<StagedRelease> staged;
  {
    std::lock_guard lock(update.mutex);
    // Moved out under the lock, so a failed install leaves nothing staged and the page must
    // download again.
    staged = std::move(update.staged);
  }
  if (!staged) return fail("Обновление {} ещё не загружено", update.release.version);
  base::log_info("updater: установка {} по запросу страницы", update.release.version);
  if (auto installed = staged->install(); !installed) return fail("install: {}", installed.error());
  // The pending update is cleared before the restart.
  if (auto* state = app.states.find<UpdaterState>()) set_pending_update(*state, std::nullopt);
  base::log_info("updater: установлено, перезапуск");
  app.desktop.restart();
  return {};
}

// Runs `work` on the update while no other update work runs.
template <class F>
Answer exclusive(App& app, const CommandCall& call, F work) {
  TOLM_TRY(state, updater_state(app));
  TOLM_TRY(update, update_arg(app, call));
  // The claim is held for as long as `busy` lives, across the work; a second update call in the
  // meantime is refused with kUpdateBusyText.
  BusyClaim busy((*state)->busy);
  if (!busy.claimed()) return fail(std::string(kUpdateBusyText));
  TOLM_CHECK(work(**update));
  return base::Json(nullptr);
}

Answer download_body(App& app, const CommandCall& call) {
  return exclusive(app, call, [&](UpdateResource& update) { return download(app, call, update); });
}

Answer install_body(App& app, const CommandCall& call) {
  return exclusive(app, call, [&](UpdateResource& update) { return install(app, update); });
}

Answer download_and_install_body(App& app, const CommandCall& call) {
  return exclusive(app, call, [&](UpdateResource& update) -> Status {
    // Install runs only after a successful download.
    TOLM_CHECK(download(app, call, update));
    return install(app, update);
  });
}

}  // namespace

// All four commands run as tasks, off the inline path.
std::vector<Command> updater_module_commands() {
  return {
      {"plugin:updater|check", Runs::task, &check_body},
      {"plugin:updater|download", Runs::task, &download_body},
      {"plugin:updater|download_and_install", Runs::task, &download_and_install_body},
      {"plugin:updater|install", Runs::task, &install_body},
  };
}

}  // namespace tolm::shell
