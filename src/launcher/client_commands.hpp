#pragma once
// Bodies of the commands with which the page reads and steers one game client
// outside the play flow: state, pause, the game folder (typed or picked) and
// the file check.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/store.hpp"
#include "files/download_engine.hpp"
#include "files/progress.hpp"
#include "launcher/launcher_state.hpp"
#include "platform/dialogs.hpp"
#include "platform/process_launcher.hpp"

namespace tolm::launcher {

inline constexpr const char* kFolderMissingText = "Папка не существует";
inline constexpr const char* kFolderNotGameText =
    "Папка не пустая и в ней нет файлов игры. Выберите пустую папку для скачивания или папку с "
    "установленной игрой.";
// A path that would not read back the same from the store.
inline constexpr const char* kFolderNotUtf8Text =
    "Путь к папке содержит недопустимые символы (не UTF-8). Выберите другую папку.";
// A relative path would depend on the working folder of each start.
inline constexpr const char* kFolderRelativeText = "Укажите полный путь к папке";
// Followed by the system's text.
inline constexpr const char* kFolderReadOnlyPrefix = "Папка недоступна для записи: ";

// Whether the client's files are in a folder, by its manifest (the folder
// scan of the file check); replaced in tests.
using FolderScan =
    std::function<Result<bool>(const std::filesystem::path& dir, std::string_view client_url)>;
FolderScan default_folder_scan();

// Whether files can be made in a folder; the system's text when not (a
// read-only mount, no permission). Replaced in tests.
using WritableCheck = std::function<Status(const std::filesystem::path& dir)>;
WritableCheck default_writable_check();

// Success to accept, or the refusal text.
Status accept_game_dir(const std::filesystem::path& dir, const std::optional<std::string>& url,
                       const FolderScan& scan,
                       const WritableCheck& writable = default_writable_check());

ClientSnapshot get_state(LauncherState& state, base::Store& store, const std::string& client_key);
ClientSnapshot set_paused_command(LauncherState& state, const std::string& client_key, bool paused);
Result<ClientSnapshot> set_game_dir(LauncherState& state, base::Store& store,
                                    const std::string& client_key, const std::string& dir,
                                    const std::optional<std::string>& client_url,
                                    const FolderScan& scan = default_folder_scan(),
                                    const WritableCheck& writable = default_writable_check());
// None when the user cancels.
Result<std::optional<ClientSnapshot>> pick_game_dir(
    LauncherState& state, base::Store& store, platform::FolderPicker& picker,
    const std::string& client_key, const std::optional<std::string>& client_url,
    const FolderScan& scan = default_folder_scan(),
    const WritableCheck& writable = default_writable_check());
Result<ClientSnapshot> check_files_command(
    LauncherState& state, base::Store& store, const std::string& client_key,
    const std::optional<std::string>& client_url, bool full,
    std::shared_ptr<files::ProgressChannel> channel,
    platform::ProcessLauncher& launcher = platform::system_process_launcher(),
    const files::DownloadOptions& options = {});

}  // namespace tolm::launcher
