/*
 * Commands for one client's state, pause, game folder and file check, run against the shared
 * LauncherState and persisted through base::Store. A typed or picked folder is trimmed and has its
 * leading "~" expanded. accept_game_dir then runs the path rules, the content rules and the write
 * check, in that order. Only then does the client record change, under with_new_or_known_client,
 * and the clients get saved. get_state moves a pending legacy folder into a client that has none.
 * check_files_command holds the client's run lock from before the run starts until the sync ends,
 * and refuses while the game runs from the folder.
 */
#include "launcher/client_commands.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "files/folder_scan.hpp"
#include "launcher/check_files.hpp"
#include "launcher/client_process.hpp"
#include "launcher/game_folder.hpp"
#include "launcher/persisted_clients.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;

using base::is_file;

}  // namespace

// The scan reports true when the folder holds the client's files by the manifest at `url`, false
// when it does not, or an error when the manifest cannot be had.
FolderScan default_folder_scan() {
  return
      [](const fs::path& dir, std::string_view url) { return files::scan_folder_files(dir, url); };
}

WritableCheck default_writable_check() {
  return [](const fs::path& dir) -> Status {
    // access() checks the real user's permission, and the failure text is the system's text for
    // errno.
    if (::access(dir.c_str(), W_OK) != 0) return fail(base::system_error_text(errno));
    return {};
  };
}

namespace {

// The rules of the folder's content, in their order.
Status accept_by_content(const fs::path& dir, const std::optional<std::string>& url,
                         const FolderScan& scan) {
  // The error_code overloads turn a failing filesystem query into a false or empty result instead
  // of an exception.
  std::error_code error;
  if (!fs::is_directory(dir, error)) return std::unexpected(std::string(kFolderMissingText));
  // An empty folder is accepted so a download can fill it; a folder that cannot be listed sets
  // `error`, skips this rule and goes on to the rules below.
  if (fs::directory_iterator it(dir, error); !error && it == fs::directory_iterator()) return {};
  if (is_game_dir(dir)) return {};
  // The manifest scan runs only when neither version marker is present and a URL was given; with
  // .gver or .cver present, the marker loop below accepts at once.
  if (!is_file(dir / ".gver") && !is_file(dir / ".cver") && url) {
    const auto trimmed = std::string(base::trim_unicode(*url));
    if (!trimmed.empty() && base::is_web_url(trimmed)) {
      // A scan that says false refuses the folder without trying the markers; only a scan error
      // falls through to them.
      auto found = scan(dir, trimmed);
      if (found && *found) return {};
      if (found) return std::unexpected(std::string(kFolderNotGameText));
      base::log_warn("accept_game_dir: манифест недоступен ({}), фолбэк на локальные маркеры",
                     found.error());
    }
  }
  // Any one of these names existing as a file accepts the folder. For example, a folder holding
  // only readme.txt, with no URL, matches none of them and is refused.
  for (const char* marker :
       {".gver", ".cver", "TolmClient.exe", "Tolm.cfg", "gui/gui.rfs", "etc/etc.rfs"}) {
    if (is_file(dir / marker)) return {};
  }
  return std::unexpected(std::string(kFolderNotGameText));
}

// A typed "~" or "~/..." names the current user's home, as a shell would
// read it; "~name" and a tilde elsewhere are left as they are.
fs::path expand_home(std::string_view text) {
  // For example, "~user/x" and "a/~" come back unchanged.
  if (text != "~" && !text.starts_with("~/")) return fs::path(std::string(text));
  std::string home;
  // HOME is used only when it is absolute; otherwise the password database entry of the real uid
  // is read.
  if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] == '/') {
    home = variable;
  } else {
    // A buffer too small makes getpwuid_r fail, and `home` then stays empty.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  // With no home found, "~/x" stays relative and is then refused by the absolute-path rule.
  if (home.empty()) return fs::path(std::string(text));
  if (text == "~") return fs::path(home);
  // substr(2) drops "~/": with home /home/u, "~/games" gives /home/u/games.
  return fs::path(home) / std::string(text.substr(2));
}

}  // namespace

Status accept_game_dir(const fs::path& dir, const std::optional<std::string>& url,
                       const FolderScan& scan, const WritableCheck& writable) {
  // An empty path is refused as missing before any other rule is checked.
  if (dir.empty()) return std::unexpected(std::string(kFolderMissingText));
  // The store keeps the folder as text: it must read back as the same path
  // at the next start, whatever the working folder then is.
  if (!base::is_valid_utf8(dir.native())) return std::unexpected(std::string(kFolderNotUtf8Text));
  if (!dir.is_absolute()) return std::unexpected(std::string(kFolderRelativeText));
  // The content rules come before the write check, so a folder that is neither empty nor a game
  // folder is refused with that reason even when it is read-only.
  TOLM_CHECK(accept_by_content(dir, url, scan));
  // Every check and play writes into the folder.
  if (auto can_write = writable(dir); !can_write) {
    return fail("{}{}", kFolderReadOnlyPrefix, can_write.error());
  }
  return {};
}

ClientSnapshot get_state(LauncherState& state, base::Store& store, const std::string& client_key) {
  // A client with no record counts as having no folder.
  const bool has_dir = with_client(state, client_key, [](const ClientRecord& record) {
                         return record.game_dir.has_value();
                       }).value_or(false);
  if (!has_dir) {
    std::optional<fs::path> pending;
    {
      std::lock_guard lock(state.pending_game_dir_mutex);
      // The pending folder is taken and reset under its mutex, so only one call can consume it. It
      // is dropped from memory even when it fails is_game_dir; the store key is removed only when
      // the folder is accepted.
      pending = std::move(state.pending_game_dir);
      state.pending_game_dir.reset();
    }
    if (pending && is_game_dir(*pending)) {
      base::log_info("legacy migrate: папка игры назначена client_key={} → {}", client_key,
                     pending->string());
      with_new_or_known_client(state, client_key, [&pending](ClientRecord& record) {
        record.game_dir = *pending;
        record.phase = ClientPhase::kReady;
        record.error.reset();
      });
      // The clients are persisted before the legacy key is removed, so a stop between the two
      // steps leaves the folder recorded in both places rather than in neither; the result of the
      // final save is ignored.
      save_persisted_clients(state, store);
      store.remove(kPendingGameDirStoreKey);
      (void)store.save();
    }
  }
  return build_state_snapshot(state, client_key);
}

ClientSnapshot set_paused_command(LauncherState& state, const std::string& client_key,
                                  bool paused) {
  set_paused(state, client_key, paused);
  base::log_info("set_paused: client_key={}, paused={}", client_key, paused ? "true" : "false");
  return build_state_snapshot(state, client_key);
}

Result<ClientSnapshot> set_game_dir(LauncherState& state, base::Store& store,
                                    const std::string& client_key, const std::string& dir_text,
                                    const std::optional<std::string>& client_url,
                                    const FolderScan& scan, const WritableCheck& writable) {
  // Trimming comes before expansion, so " ~/x " is read as "~/x".
  const fs::path dir = expand_home(base::trim_unicode(dir_text));
  const std::optional<std::string> url = client_url_or_stored(state, client_key, client_url);
  if (auto accepted = accept_game_dir(dir, url, scan, writable); !accepted) {
    base::log_warn("set_game_dir: отклонена папка '{}' ({})", base::path_text(dir),
                   accepted.error());
    return std::unexpected(accepted.error());
  }
  base::log_info("set_game_dir: client_key={}, dir={}", client_key, dir.string());
  // The lambda runs under the client's record. A client that is running, or that is in the playing
  // phase, is left untouched, and nothing is saved.
  const bool playing = with_new_or_known_client(state, client_key, [&](ClientRecord& record) {
    if (record.running_count != 0 || record.phase == ClientPhase::kPlaying) return true;
    // A check in progress or a paused run is cancelled before the folder changes under it.
    if (record.phase == ClientPhase::kChecking || record.control->paused.load()) {
      cancel_client_run(record);
    }
    // A stored URL is kept when no URL is known for this call.
    if (url) record.client_url = url;
    record.game_dir = dir;
    record.phase = ClientPhase::kReady;
    record.error.reset();
    return false;
  });
  if (playing) return fail("Закройте игру перед сменой папки");
  save_persisted_clients(state, store);
  return build_state_snapshot(state, client_key);
}

Result<std::optional<ClientSnapshot>> pick_game_dir(LauncherState& state, base::Store& store,
                                                    platform::FolderPicker& picker,
                                                    const std::string& client_key,
                                                    const std::optional<std::string>& client_url,
                                                    const FolderScan& scan,
                                                    const WritableCheck& writable) {
  // It opens in the folder the client has, when there is one.
  const auto current = client_game_dir(state, client_key);
  // A path string, not a path, goes on to set_game_dir, so a picked folder goes through the same
  // trimming, expansion and rules as a typed one.
  const auto chosen = picker.pick_folder(
      "Выберите папку для игры", current ? std::optional<fs::path>(*current) : std::nullopt);
  // A cancelled dialog is success with no snapshot, not an error.
  if (!chosen) return std::optional<ClientSnapshot>();
  TOLM_TRY(snapshot,
           set_game_dir(state, store, client_key, chosen->string(), client_url, scan, writable));
  return std::optional<ClientSnapshot>(std::move(*snapshot));
}

Result<ClientSnapshot> check_files_command(LauncherState& state, base::Store& store,
                                           const std::string& client_key,
                                           const std::optional<std::string>& client_url, bool full,
                                           std::shared_ptr<files::ProgressChannel> channel,
                                           platform::ProcessLauncher& launcher,
                                           const files::DownloadOptions& options) {
  // Everything below is decided once the check or play that runs has ended; a
  // page that asks again meanwhile (after a reload) follows that one's progress.
  ClientRunLock held = lock_client_run(state, client_key, channel);
  // start_client_run takes ownership of the lock and the channel; the run keeps the lock until it
  // is destroyed at return, including on the early refusal below.
  TOLM_TRY(run, start_client_run(state, client_key, std::move(held), std::move(channel),
                                 base::clock_or_real(options.clock)));
  // A game started from this folder, or one whose path cannot be read, stops the check before any
  // file is touched.
  if (const auto pid = game_client_running(run->game_dir, launcher)) {
    const std::string text = fmt::format(
        "Игровой клиент уже запущен (pid {}). Закройте игру перед проверкой и обновлением файлов",
        *pid);
    base::log_warn("check_files: отказ: {}", text);
    return std::unexpected(text);
  }
  auto checked = check_files_locked(*run, state, store, client_url, full, options);
  // A cancelled check is not an error to the page: it gets the snapshot with whatever phase the
  // check left.
  if (!checked && !checked.error().is_cancelled()) return std::unexpected(checked.error());
  return build_state_snapshot(state, client_key);
}

}  // namespace tolm::launcher
