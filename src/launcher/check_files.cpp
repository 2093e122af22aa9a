/*
 * Runs one client's file check. It stores any URL it was given, picks the URL to use, marks the
 * client as checking and lets sync_client_files compare the game folder with the server. The
 * outcome sets the client's phase: ready when the files were current or were updated, ready again
 * on cancel, or error with the failure. After an update, a config repatch is flagged and the
 * clients are saved.
 */
#include "launcher/check_files.hpp"

#include "base/log.hpp"
#include "base/url.hpp"
#include "files/client_files_sync.hpp"
#include "launcher/persisted_clients.hpp"

namespace tolm::launcher {

Status check_files_locked(const ClientRun& run, LauncherState& state, base::Store& store,
                          const std::optional<std::string>& client_url, bool full,
                          const files::DownloadOptions& options) {
  const std::string& client_key = run.key;
  ClientRecord& record = run.record;

  remember_client_urls(state, store, record, client_url, std::nullopt);

  const std::optional<std::string> url = client_url_or_stored(state, &record, client_url);
  // A missing or non-web URL is not an error: progress is reported at 100 percent and the phase is
  // left untouched.
  if (!url || !base::is_web_url(*url)) {
    base::log_info("check_files: client_key={}, проверка пропущена (URL не задан)", client_key);
    files::send_progress(run.reporter.channel, "Проверка файлов пропущена (URL не задан)", 100.0f,
                         std::nullopt);
    return {};
  }

  set_client_phase(state, record, ClientPhase::kChecking, std::nullopt);
  base::log_info("check_files: client_key={}, url={}, full={}", client_key, *url,
                 full ? "true" : "false");

  auto outcome =
      files::sync_client_files(run.game_dir, *url, run.control, run.reporter, full, options);
  // The Result holds a bool: true means files were changed, false means they were already current.
  if (outcome && *outcome) {
    base::log_info("check_files: файлы обновлены (нужен репатч конфигов)");
    // The flag is set before save_persisted_clients so that the need for a repatch is stored with
    // the clients.
    with_record(state, record, [](ClientRecord& known) { known.needs_config_repatch = true; });
    save_persisted_clients(state, store);
    set_client_phase(state, record, ClientPhase::kReady, std::nullopt);
    return {};
  }
  if (outcome) {
    base::log_info("check_files: файлы актуальны, обновление не требуется");
    set_client_phase(state, record, ClientPhase::kReady, std::nullopt);
    return {};
  }

  Error error = std::move(outcome.error());
  if (error.is_cancelled()) {
    base::log_info("check_files: {}", error);
    // Only a record still in the checking phase is reset, so a phase set by another step in the
    // meantime is kept. The error is cleared because a cancel is not shown as a failure.
    with_record(state, record, [](ClientRecord& known) {
      if (known.phase != ClientPhase::kChecking) return;
      known.phase = ClientPhase::kReady;
      known.error.reset();
    });
    return std::unexpected(std::move(error));
  }
  base::log_error("check_files: ошибка: {}", error);
  // Unlike a cancel, a real failure stays on the record as its error.
  set_client_phase(state, record, ClientPhase::kError, error);
  return std::unexpected(std::move(error));
}

}  // namespace tolm::launcher
