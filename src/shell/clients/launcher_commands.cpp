/*
 * Bodies of the launcher's page commands. Each gets the launcher state from the application's
 * state set and calls the matching launcher function with the store and the parsed arguments. Most
 * results come back as the client's state snapshot in JSON. Commands that report progress wrap the
 * page's channel in a progress channel that turns each record into JSON and swallows failures.
 * Play gets services whose clock is the app's and whose presence hooks forward to the process-wide
 * presence stack. The identity and launch-envelope commands share one data protector, made on
 * first use.
 */
#include "shell/clients/launcher_commands.hpp"

#include <memory>

#include "files/progress.hpp"
#include "launcher/client_commands.hpp"
#include "launcher/client_config_file.hpp"
#include "launcher/identity.hpp"
#include "launcher/launcher_state.hpp"
#include "launcher/play_flow.hpp"
#include "shell/app.hpp"
#include "shell/clients/presence.hpp"

namespace tolm::shell {
namespace {

// Progress records of one call, handed to the page's channel as values. The
// responder only queues the message for the page, so a send never waits on it.
class CallProgressChannel final : public files::ProgressChannel {
 public:
  explicit CallProgressChannel(platform::Channel channel) : channel_(std::move(channel)) {}

  bool send(const files::ProgressMessage& message) override {
    // A progress message never fails the work it reports on, not even when
    // memory runs out on the way to the page.
    try {
      // True only when the channel took the JSON form of the record.
      return channel_.send(files::progress_message_json(message)).has_value();
    } catch (...) {
      return false;
    }
  }

 private:
  platform::Channel channel_;
};

// Each call gets its own progress channel, holding a copy of the page's channel handle, since the
// constructor takes it by value.
std::shared_ptr<files::ProgressChannel> progress_channel(const platform::Channel& channel) {
  return std::make_shared<CallProgressChannel>(channel);
}

launcher::LauncherState& launcher_state(App& app) {
  return app.states.get<launcher::LauncherState>();
}

Answer snapshot_answer(const launcher::ClientSnapshot& snapshot) {
  return launcher::state_snapshot_to_json(snapshot);
}

// A failed launcher result passes its error through unchanged; a success is answered as the
// snapshot JSON.
Answer snapshot_answer(const Result<launcher::ClientSnapshot>& snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return snapshot_answer(*snapshot);
}

launcher::PlayServices play_services(App& app) {
  launcher::PlayServices services = launcher::default_play_services();
  services.clock = &app.clock;
  // Both are no-ops until start-up has made the presence controller.
  services.presence_push = [](std::string_view text) { return presence_push(text); };
  services.presence_pop = [](std::optional<std::uint64_t> entry) { presence_pop(entry); };
  return services;
}

}  // namespace

// Made on the first call from the default key directory. C++ initialises a function-local static
// once, even when threads race, so every caller gets the same protector.
platform::DataProtector& user_protector() {
  static const std::unique_ptr<platform::DataProtector> protector =
      platform::make_user_key_protector(platform::default_protection_key_dir());
  return *protector;
}

Answer launcher_get_state_command(App& app, const CallContext&, const ClientKeyArgs& args) {
  return snapshot_answer(launcher::get_state(launcher_state(app), app.store(), args.client_key));
}

Answer launcher_set_paused_command(App& app, const CallContext&, const SetPausedArgs& args) {
  return snapshot_answer(
      launcher::set_paused_command(launcher_state(app), args.client_key, args.paused));
}

Answer launcher_set_game_dir_command(App& app, const CallContext&, const SetGameDirArgs& args) {
  return snapshot_answer(launcher::set_game_dir(launcher_state(app), app.store(), args.client_key,
                                                args.dir.value, args.client_url));
}

Answer launcher_pick_game_dir_command(App& app, const CallContext&, const PickGameDirArgs& args) {
  const auto& picker = app.desktop_parts.folder_picker;
  // Without a folder picker the command fails at once, before the launcher is asked.
  if (!picker) return fail("Диалоги недоступны");
  TOLM_TRY(picked, launcher::pick_game_dir(launcher_state(app), app.store(), *picker,
                                           args.client_key, args.client_url));
  // picked is a successful result holding an optional snapshot: the first dereference unwraps the
  // result, the second the optional.
  if (!*picked) return base::Json(nullptr);
  return snapshot_answer(**picked);
}

Answer launcher_check_files_command(App& app, const CallContext&, const CheckFilesArgs& args) {
  // A missing full flag runs the non-full check.
  return snapshot_answer(launcher::check_files_command(
      launcher_state(app), app.store(), args.client_key, args.client_url, args.full.value_or(false),
      progress_channel(args.channel)));
}

Answer launcher_play_command(App& app, const CallContext&, const PlayArgs& args) {
  return snapshot_answer(
      launcher::run_play(launcher_state(app), app.store(), play_services(app),
                         {args.client_key, args.payload, args.client_url, args.configs_url,
                          args.server_name, progress_channel(args.channel)}));
}

Answer launcher_get_settings_command(App& app, const CallContext&, const ClientKeyArgs& args) {
  TOLM_TRY(settings, launcher::get_settings(launcher_state(app), args.client_key));
  return launcher::settings_payload_json(*settings);
}

Answer launcher_save_settings_command(App& app, const CallContext&, const SaveSettingsArgs& args) {
  // Only the save's status is kept, and a failure becomes the answer.
  TOLM_CHECK(launcher::save_settings(launcher_state(app), args.client_key, args.values));
  return base::Json(nullptr);
}

Answer launcher_get_identity_command(App& app, const CallContext&, const NoArgs&) {
  return launcher::launcher_get_identity(launcher_state(app), app.store(), user_protector());
}

Answer launcher_create_launch_envelope_command(App& app, const CallContext&,
                                               const LaunchEnvelopeArgs& args) {
  // Without an application context the envelope sources get an empty version text.
  return launcher::launcher_create_launch_envelope(
      launcher_state(app), app.store(), user_protector(), args,
      launcher::default_envelope_sources(app.context ? app.context->config.version_text : ""));
}

}  // namespace tolm::shell
