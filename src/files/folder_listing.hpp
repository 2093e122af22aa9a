#pragma once
// The files and the folders lying directly in a folder, in the order in which
// the file system lists them.
#include <filesystem>
#include <vector>

#include "base/result.hpp"

namespace tolm::files {

// Every file directly inside `folder`, none of its sub-folders' content.
// Entries that cannot be read while listing are left out. Error:
// "Чтение {folder}: {system text}".
Result<std::vector<std::filesystem::path>> list_folder_files(const std::filesystem::path& folder);

// Every folder directly inside `folder`; same rules and error.
Result<std::vector<std::filesystem::path>> list_subfolders(const std::filesystem::path& folder);

}  // namespace tolm::files
