#include "launcher/play_flow.hpp"

#include <thread>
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

std::optional<std::string> stored_url(LauncherState& state, const std::string& client_key,
                                      std::optional<std::string> ClientRuntime::*field) {
  std::lock_guard lock(state.clients_mutex);
  const auto it = state.clients.find(client_key);
  if (it == state.clients.end()) return std::nullopt;
  return it->second.*field;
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
  TOLM_CHECK(files::wait_download_gate(*control));
  TOLM_CHECK(files::download_file(archive_url, archive, control, {}, services.download));
  TOLM_CHECK(files::install_configs(game_dir, *work_dir, archive));
  if (auto written = base::write_file_atomic(version_file, server); !written) {
    return std::unexpected(fmt::format("Запись {}", written.error()));
  }
  return {};
}

Result<ClientSnapshot> run_play(LauncherState& state, base::Store& store,
                                const PlayServices& services, const std::string& client_key,
                                const std::string& payload,
                                const std::optional<std::string>& client_url,
                                const std::optional<std::string>& configs_url,
                                const std::optional<std::string>& server_name,
                                std::shared_ptr<files::ProgressChannel> channel) {
  TOLM_TRY(ticket, parse_login_ticket(payload));
  base::log_info("play: client_key={}, server_id={}, {}:{}, config_url={}, server_name={}",
                 client_key, ticket->server_id, ticket->server_ip, ticket->server_port,
                 ticket->config_url, server_name ? *server_name : std::string("-"));

  std::string presence_text;
  if (server_name && !base::trim_unicode(*server_name).empty()) {
    presence_text = std::string(base::trim_unicode(*server_name));
  } else {
    presence_text = fmt::format("#{}", ticket->server_id);
  }

  TOLM_TRY(chosen_dir, client_game_dir(state, client_key));
  remember_client_urls(state, store, client_key, client_url, configs_url);

  // A check or another play of this client runs to its end first; the lock is
  // kept until the client is started. What depends on the folder is read once
  // it is held: a folder changed meanwhile ends the play as a cancel does.
  const ClientRunLock run_lock = lock_client_run(state, client_key);
  const auto game_dir = client_game_dir(state, client_key);
  if (!game_dir || *game_dir != *chosen_dir) {
    base::log_info("play: папка игры сменилась, пока запуск ждал очереди — запуск отменён");
    return fail(kCancelledText);
  }
  channel = run_lock.shared_progress(std::move(channel));
  const auto reporter = files::new_progress_reporter(channel, *services.clock);
  const auto control = client_control(state, client_key);

  TOLM_CHECK(files::wait_download_gate(*control));

  std::optional<std::string> check_url =
      client_url && !client_url->empty()
          ? client_url
          : stored_url(state, client_key, &ClientRuntime::client_url);
  if (!check_url || !base::is_web_url(*check_url)) {
    base::log_info("play: URL дистрибутива не задан, проверка файлов пропущена");
  } else {
    send(channel, "Проверка файлов клиента…");
    TOLM_TRY(checked, check_files_locked(run_lock, state, store, client_key, std::nullopt, false,
                                         reporter, services.download));
  }

  TOLM_CHECK(files::wait_download_gate(*control));

  std::string config_url = ticket->config_url;
  if (auto stored = stored_url(state, client_key, &ClientRuntime::configs_url))
    config_url = *stored;
  if (!base::is_web_url(config_url)) {
    base::log_warn("play: URL конфигов не задан, обновление пропущено");
  } else {
    bool force = false;
    {
      std::lock_guard lock(state.clients_mutex);
      if (const auto it = state.clients.find(client_key); it != state.clients.end()) {
        force = it->second.needs_config_repatch;
      }
    }
    set_client_phase(state, client_key, kPhaseChecking, std::nullopt);
    auto updated = update_configs(*game_dir, config_url, force, control, channel, services);
    if (updated) {
      base::log_info("play: конфиги обновлены (url={}, force={})", config_url,
                     force ? "true" : "false");
      {
        std::lock_guard lock(state.clients_mutex);
        if (auto it = state.clients.find(client_key); it != state.clients.end()) {
          it->second.needs_config_repatch = false;
        }
      }
      save_persisted_clients(state, store);
    } else if (updated.error() == kCancelledText) {
      base::log_info("play: обновление конфигов отменено");
      set_client_phase(state, client_key, kPhaseDerived, std::nullopt);
      return std::unexpected(updated.error());
    } else {
      base::log_error("play: ошибка обновления конфигов: {}", updated.error());
      set_client_phase(state, client_key, kPhaseError, updated.error());
      return std::unexpected(fmt::format("Ошибка обновления конфигов: {}", updated.error()));
    }
  }

  TOLM_CHECK(files::wait_download_gate(*control));
  send(channel, "Изменение Tolm.cfg…");
  if (auto patched = patch_game_config(*game_dir, *ticket, *services.videocards); !patched) {
    set_client_phase(state, client_key, kPhaseError, patched.error());
    return std::unexpected(patched.error());
  }
  base::log_info("play: Tolm.cfg обновлён, запуск клиента");

  TOLM_CHECK(files::wait_download_gate(*control));
  send(channel, "Запуск игры…");
  auto started = start_client(*game_dir, ticket->args, *services.launcher);
  if (!started) {
    set_client_phase(state, client_key, kPhaseError, started.error());
    return std::unexpected(started.error());
  }

  send(channel, "Клиент запущен", 100.0f);
  set_client_phase(state, client_key, kPhaseDerived, std::nullopt);
  ClientWatchServices watch;
  watch.launcher = services.launcher;
  watch.clock = services.clock;
  watch.presence_pop = services.presence_pop;
  LauncherState* state_ptr = &state;
  if (auto* direct = std::get_if<DirectClient>(&*started)) {
    const std::uint32_t pid = direct->process->pid();
    base::log_info("play: клиент запущен, pid {}", pid);
    {
      std::lock_guard lock(state.clients_mutex);
      if (auto it = state.clients.find(client_key); it != state.clients.end()) {
        if (it->second.running_count != UINT32_MAX) ++it->second.running_count;
      }
    }
    const auto entry =
        services.presence_push ? services.presence_push(presence_text) : std::nullopt;
    auto process = std::shared_ptr<platform::ChildProcess>(std::move(direct->process));
    services.spawn_watcher([state_ptr, watch, key = client_key, entry, process]() mutable {
      watch_client_exit(*state_ptr, watch, key, entry, process);
    });
  } else {
    set_client_phase(state, client_key, kPhasePlaying, std::nullopt);
    const auto entry =
        services.presence_push ? services.presence_push(presence_text) : std::nullopt;
    services.spawn_watcher([state_ptr, watch, key = client_key, entry, dir = *game_dir] {
      watch_elevated_client(*state_ptr, watch, key, entry, dir);
    });
  }
  return build_state_snapshot(state, client_key);
}

}  // namespace tolm::launcher
