#include "launcher/play_flow.hpp"

#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sodium.h>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "files/configs_install.hpp"
#include "files/http_client.hpp"
#include "launcher/check_files.hpp"
#include "launcher/client_process.hpp"
#include "launcher/login_ticket.hpp"
#include "launcher/persisted_clients.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;

void send(const std::shared_ptr<files::ProgressChannel>& channel, const char* text,
          std::optional<float> percent = std::nullopt) {
  files::send_progress(channel, text, percent, std::nullopt);
}

// A held play says so as a held download does: the step's message with this
// for its detail.
constexpr const char* kPausedDetail = "пауза";

void tell_paused(const std::shared_ptr<files::ProgressChannel>& channel,
                 files::ProgressMessage shown, bool paused) {
  if (paused) {
    shown.detail = kPausedDetail;
  } else if (shown.detail == kPausedDetail) {
    shown.detail.reset();
  }
  files::send_progress(channel, std::move(shown.text), shown.percent, std::move(shown.detail));
}

// The gate of a play's step: while a pause holds it, the page is shown the
// step's message (`shown`, when the page has one) with the pause for its
// detail, and once the play goes on, the message as it was.
Status pass_gate(const files::RunControl& control, const base::Clock& clock,
                 const std::shared_ptr<files::ProgressChannel>& channel,
                 const std::optional<files::ProgressMessage>& shown) {
  // A hold of no time: passes, cancels, or says that the gate would hold.
  auto passed = files::wait_download_gate_holding(control, clock, base::Clock::duration::zero());
  if (passed || !files::is_pause_release(passed.error())) return passed;
  if (shown) tell_paused(channel, *shown, true);
  passed = files::wait_download_gate(control);
  if (passed && shown) tell_paused(channel, *shown, false);
  return passed;
}

bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

std::string quoted_text(const std::string& text) {
  return base::dump_json(base::Json(text));
}

// The configuration archive of one game folder in the shared working folder:
// plays of different clients download side by side, and an interrupted
// download resumes at the folder's next play.
std::string archive_name(const fs::path& game_dir) {
  const std::string& text = game_dir.native();
  unsigned char digest[8];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  std::string name = "configs-";
  for (const unsigned char b : digest) name += fmt::format("{:02x}", b);
  return name + ".zip";
}

}  // namespace

PlayServices default_play_services() {
  PlayServices services;
  services.work_dir = [] { return base::private_work_dir(); };
  services.spawn_watcher = [](std::function<void()> watcher) {
    std::thread(std::move(watcher)).detach();
  };
  return services;
}

Status update_configs(const fs::path& game_dir, const std::string& configs_url, bool force,
                      const std::shared_ptr<files::RunControl>& control,
                      const std::shared_ptr<files::ProgressChannel>& channel,
                      const PlayServices& services) {
  const fs::path version_file = game_dir / ".cver";
  if (force) {
    std::error_code ignored;
    fs::remove(version_file, ignored);
  }
  std::string local;
  if (auto text = base::read_file(version_file); text && base::is_valid_utf8(*text)) local = *text;

  std::string_view base_url = configs_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const std::string archive_url = fmt::format("{}/api/client-configs/download", base_url);

  send(channel, "Проверка обновлений конфигов…");
  std::string server;
  {
    TOLM_TRY(response, files::send_request(archive_url));
    if (auto etag = response->header("ETag"); etag && is_header_text(*etag)) server = *etag;
  }
  if (!server.empty() && server == local) {
    base::log_info("configs: конфиги актуальны, обновление не требуется");
    return {};
  }
  base::log_info("configs: версия на сервере изменилась (local={}, server={}), скачивание",
                 quoted_text(local), quoted_text(server));
  send(channel, "Загрузка обновлений конфигов…");

  auto work_dir = services.work_dir ? services.work_dir() : base::private_work_dir();
  if (!work_dir) return fail("Создание {}", work_dir.error());
  // Neither the pause gate nor the download holds the working folder's lock:
  // the archive is this folder's own file, and only the install uses the
  // folders that every client shares (it takes the lock itself).
  const fs::path archive = *work_dir / archive_name(game_dir);
  TOLM_CHECK(pass_gate(*control, *services.clock, channel,
                       files::ProgressMessage{"Загрузка обновлений конфигов…", {}, {}}));
  TOLM_CHECK(files::download_file(archive_url, archive, control, {}, services.download));
  TOLM_CHECK(files::install_configs(game_dir, *work_dir, archive));
  if (auto written = base::write_file_atomic(version_file, server); !written) {
    return std::unexpected(fmt::format("Запись {}", written.error()));
  }
  return {};
}

namespace {

// What the steps of one play share, once the client's run lock is held.
struct PlayRun {
  LauncherState& state;
  base::Store& store;
  const PlayServices& services;
  const ClientRun& client;
};

void send(const PlayRun& run, const char* text, std::optional<float> percent = std::nullopt) {
  send(run.client.reporter.channel, text, percent);
}

// The gate between two steps of the play; the page's message is the one the
// step before left.
Status pass_gate(const PlayRun& run) {
  return pass_gate(*run.client.control, *run.services.clock, run.client.reporter.channel,
                   run.client.lock.last_message());
}

std::string presence_text(const std::optional<std::string>& server_name, const StartArg& ticket) {
  if (server_name && !base::trim_unicode(*server_name).empty()) {
    return std::string(base::trim_unicode(*server_name));
  }
  return fmt::format("#{}", ticket.server_id);
}

// A check or another play of this client may have run while the play waited
// for its lock: a folder changed meanwhile ends the play as a cancel does.
Status folder_still_chosen(const Result<ClientRun>& client, const std::filesystem::path& chosen) {
  if (!client || client->game_dir != chosen) {
    base::log_info("play: папка игры сменилась, пока запуск ждал очереди — запуск отменён");
    return cancelled();
  }
  return {};
}

Status check_client_files(const PlayRun& run, const std::optional<std::string>& client_url) {
  const auto check_url = client_url_or_stored(run.state, run.client.key, client_url);
  if (!check_url || !base::is_web_url(*check_url)) {
    base::log_info("play: URL дистрибутива не задан, проверка файлов пропущена");
    return {};
  }
  send(run, "Проверка файлов клиента…");
  return check_files_locked(run.client, run.state, run.store, std::nullopt, false,
                            run.services.download);
}

// The configuration archive of the stored configuration URL, else the
// ticket's; forced once the client's files have changed.
Status update_client_configs(const PlayRun& run, const StartArg& ticket) {
  const auto [stored_url, force] =
      with_client(run.state, run.client.key, [](const ClientRecord& record) {
        return std::pair(record.configs_url, record.needs_config_repatch);
      }).value_or(std::pair(std::optional<std::string>(), false));
  const std::string config_url = stored_url.value_or(ticket.config_url);
  if (!base::is_web_url(config_url)) {
    base::log_warn("play: URL конфигов не задан, обновление пропущено");
    return {};
  }
  set_client_phase(run.state, run.client.key, ClientPhase::kChecking, std::nullopt);
  auto updated = update_configs(run.client.game_dir, config_url, force, run.client.control,
                                run.client.reporter.channel, run.services);
  if (updated) {
    base::log_info("play: конфиги обновлены (url={}, force={})", config_url,
                   force ? "true" : "false");
    with_client(run.state, run.client.key,
                [](ClientRecord& record) { record.needs_config_repatch = false; });
    save_persisted_clients(run.state, run.store);
    return {};
  }
  if (updated.error().is_cancelled()) {
    base::log_info("play: обновление конфигов отменено");
    set_client_phase(run.state, run.client.key, ClientPhase::kReady, std::nullopt);
    return updated;
  }
  base::log_error("play: ошибка обновления конфигов: {}", updated.error());
  set_client_phase(run.state, run.client.key, ClientPhase::kError, updated.error());
  return fail("Ошибка обновления конфигов: {}", updated.error());
}

// A failure of the step leaves the client in the error phase.
template <class T>
Result<T> or_client_error(const PlayRun& run, Result<T> result) {
  if (!result) set_client_phase(run.state, run.client.key, ClientPhase::kError, result.error());
  return result;
}

Status patch_tolm_cfg(const PlayRun& run, const StartArg& ticket) {
  // Still checking until the client runs, also when the configuration step
  // was skipped; the page follows the steps by their progress texts.
  set_client_phase(run.state, run.client.key, ClientPhase::kChecking, std::nullopt);
  send(run, "Изменение Tolm.cfg…");
  TOLM_CHECK(or_client_error(
      run, patch_game_config(run.client.game_dir, ticket, *run.services.videocards)));
  base::log_info("play: Tolm.cfg обновлён, запуск клиента");
  return {};
}

std::unexpected<Error> start_cancelled(const PlayRun& run) {
  base::log_info("play: запуск отменён до старта клиента");
  set_client_phase(run.state, run.client.key, ClientPhase::kReady, std::nullopt);
  return cancelled();
}

std::unexpected<Error> start_failed(const PlayRun& run, const std::string& text) {
  base::log_error("play: ошибка запуска клиента: {}", text);
  set_client_phase(run.state, run.client.key, ClientPhase::kError, text);
  return std::unexpected<Error>(text);
}

// From here on a cancel cannot be honoured: under the clients lock the run is
// asked once more and the client counted as running, so that a folder change
// (the page's cancel) is refused from now on instead of being lost.
bool count_client_unless_cancelled(const PlayRun& run) {
  return with_client(run.state, run.client.key,
                     [&run](ClientRecord& record) {
                       if (run.client.control->cancelled.load()) return false;
                       if (record.running_count != UINT32_MAX) ++record.running_count;
                       return true;
                     })
      .value_or(false);
}

void uncount_client(const PlayRun& run) {
  with_client(run.state, run.client.key, [](ClientRecord& record) {
    if (record.running_count != 0) --record.running_count;
  });
}

Result<StartedClient> start_game_client(const PlayRun& run, const StartArg& ticket) {
  platform::ProcessLauncher& launcher = *run.services.launcher;
  const fs::path program = run.client.game_dir / kClientProgram;
  // Wine's first start makes its prefix for many seconds; the play can still
  // be cancelled meanwhile, and no client exists yet.
  if (launcher.needs_preparation(program)) {
    const files::ProgressMessage preparing{"Подготовка Wine к первому запуску…", {}, {}};
    send(run, preparing.text.c_str());
    base::log_info("play: подготовка Wine к первому запуску");
    // The preparation itself runs on through a pause; the page is told of
    // the pause at once all the same, as the play will hold after it.
    auto prepared = launcher.prepare(program, [&run, &preparing, told = false]() mutable {
      const files::RunControl& control = *run.client.control;
      if (const bool paused = control.paused.load(); paused != told) {
        told = paused;
        tell_paused(run.client.reporter.channel, preparing, paused);
      }
      return control.cancelled.load();
    });
    if (!prepared && prepared.error().is_cancelled()) return start_cancelled(run);
    if (!prepared) {
      return start_failed(run, fmt::format("Не удалось запустить клиент: {}", prepared.error()));
    }
    // A pause pressed while Wine was made ready holds the play here, as it
    // holds a check, until it is resumed.
    if (auto gate = pass_gate(run); !gate) return start_cancelled(run);
  }
  send(run, "Запуск игры…");
  if (!count_client_unless_cancelled(run)) return start_cancelled(run);
  auto started = start_client(run.client.game_dir, ticket.args, launcher);
  if (!started) {
    uncount_client(run);
    return start_failed(run, started.error());
  }
  send(run, "Клиент запущен", 100.0f);
  set_client_phase(run.state, run.client.key, ClientPhase::kReady, std::nullopt);
  return std::move(*started);
}

// The play's steps, each after a gate, up to the started client.
Result<StartedClient> play_until_started(const PlayRun& run,
                                         const std::optional<std::string>& client_url,
                                         const StartArg& ticket) {
  TOLM_CHECK(pass_gate(run));
  TOLM_CHECK(check_client_files(run, client_url));
  TOLM_CHECK(pass_gate(run));
  TOLM_CHECK(update_client_configs(run, ticket));
  TOLM_CHECK(pass_gate(run));
  TOLM_CHECK(patch_tolm_cfg(run, ticket));
  TOLM_CHECK(pass_gate(run));
  return start_game_client(run, ticket);
}

// A pause pressed during the play is the play's: whichever way it ends, the
// pause ends with it instead of holding the client's next check.
void end_pause_with_play(const PlayRun& run, bool started) {
  if (!run.client.control->paused.load()) return;
  run.client.control->resume();
  if (started) {
    base::log_info("play: пауза после старта клиента снята");
  } else {
    base::log_info("play: пауза снята вместе с прерванным запуском");
  }
}

// Hands the started client to a watcher of its own, with its presence entry.
void watch_started_client(const PlayRun& run, StartedClient started, const std::string& presence) {
  const PlayServices& services = run.services;
  ClientWatchServices watch;
  watch.launcher = services.launcher;
  watch.clock = services.clock;
  watch.presence_pop = services.presence_pop;
  LauncherState* state = &run.state;
  if (auto* direct = std::get_if<DirectClient>(&started)) {
    base::log_info("play: клиент запущен, pid {}", direct->process->pid());
    const auto entry = services.presence_push ? services.presence_push(presence) : std::nullopt;
    auto process = std::shared_ptr<platform::ChildProcess>(std::move(direct->process));
    services.spawn_watcher([state, watch, key = run.client.key, entry, process]() mutable {
      watch_client_exit(*state, watch, key, entry, process);
    });
  } else {
    set_client_phase(run.state, run.client.key, ClientPhase::kPlaying, std::nullopt);
    // Its watcher counts it.
    uncount_client(run);
    const auto entry = services.presence_push ? services.presence_push(presence) : std::nullopt;
    services.spawn_watcher([state, watch, key = run.client.key, entry, dir = run.client.game_dir] {
      watch_elevated_client(*state, watch, key, entry, dir);
    });
  }
}

}  // namespace

Result<ClientSnapshot> run_play(LauncherState& state, base::Store& store,
                                const PlayServices& services, PlayRequest request) {
  const std::string& key = request.client_key;
  TOLM_TRY(ticket, parse_login_ticket(request.payload));
  base::log_info("play: client_key={}, server_id={}, {}:{}, config_url={}, server_name={}", key,
                 ticket->server_id, ticket->server_ip, ticket->server_port, ticket->config_url,
                 request.server_name ? *request.server_name : std::string("-"));
  const std::string presence = presence_text(request.server_name, *ticket);
  TOLM_TRY(chosen_dir, client_game_dir(state, key));
  remember_client_urls(state, store, key, request.client_url, request.configs_url);

  // A check or another play of this client runs to its end first; the lock is
  // kept until the client is started. What depends on the folder is read once
  // it is held, into the run that every step uses.
  const auto client = start_client_run(state, key, lock_client_run(state, key),
                                       std::move(request.channel), *services.clock);
  TOLM_CHECK(folder_still_chosen(client, *chosen_dir));
  const PlayRun run{state, store, services, *client};
  auto started = play_until_started(run, request.client_url, *ticket);
  end_pause_with_play(run, started.has_value());
  if (!started) return std::unexpected(started.error());
  watch_started_client(run, std::move(*started), presence);
  return build_state_snapshot(state, key);
}

}  // namespace tolm::launcher
