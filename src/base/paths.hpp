#pragma once
// Per-user folders (XDG), the application's own folders, the one check that
// keeps names from servers, archives and pages inside their folder, and paths
// as messages show them.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::base {

inline constexpr const char* kAppIdentifier = "ru.tolm.project";

// $XDG_*_HOME when set to an absolute path, else the XDG default under $HOME.
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_state_home();
std::filesystem::path xdg_cache_home();
// $XDG_RUNTIME_DIR, or empty when unset.
std::filesystem::path xdg_runtime_dir();

// The application's data folder (store, identity key).
std::filesystem::path app_data_dir();
// The application's log folder.
std::filesystem::path app_log_dir();
// The previous launcher's data folder.
std::filesystem::path legacy_data_dir();

// The private working folder ("tolmgve"), created with mode 0700 and checked to
// be a real folder owned by this user, so no other user can plant files in it.
Result<std::filesystem::path> private_work_dir();

// Joins a relative name from outside ('/' or '\' separated) to `root`. Refuses
// an empty name, an absolute path, a drive prefix, and "..", "." or empty parts.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view name);
// Whether safe_join would take the name, without building the path.
bool is_safe_relative_name(std::string_view name);

// Whether a regular file is at `path`, links followed; a folder of the same
// name, a dangling link or an error reads as none.
bool is_file(const std::filesystem::path& path);

// A path as it goes into a message or the log: its bytes as valid UTF-8.
std::string path_text(const std::filesystem::path& path);

// The operating system's text for an error code, as it goes into the
// program's Russian messages, in UTF-8: the C library's translation for the
// user's locale where one is installed, else a Russian text for the errors a
// player can meet (files, folders, processes, the local network), else
// "Системная ошибка (код {})".
std::string system_error_text(int error_number);
std::string system_error_text(const std::error_code& error);
// The same for the messages locale `locale_name` ("" for the user's).
std::string system_error_text_in(int error_number, const char* locale_name);

}  // namespace tolm::base
