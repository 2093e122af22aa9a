#pragma once
// The path module of the page API: the helpers work on '/'-separated texts
// the way POSIX path helpers customarily do (nothing touches the disk), and
// the folder look-ups name the user's and the application's folders on this
// desktop (XDG).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/user_folders.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

std::string path_basename(std::string_view path, std::string_view ext = {});
std::string path_dirname(std::string_view path);
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);
std::string path_normalize(std::string_view path);
std::string path_join(const std::vector<std::string>& parts);
// Absolute: from the right, until a part is absolute; then the working folder.
std::string path_resolve(const std::vector<std::string>& parts, const std::string& cwd);

// The folder of that name ("appData", "download", …), the user's own ones
// from `user_folders`; "Неизвестная папка: {}" for a name that is none,
// "Папка {} не определена" when this desktop has none.
Result<std::filesystem::path> named_directory(const platform::UserFolderLookup& user_folders,
                                              std::string_view name);

// The commands of the module, for the framework command table.
std::vector<Command> path_module_commands();

}  // namespace tolm::shell
