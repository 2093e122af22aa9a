#include "files/folder_listing.hpp"

#include "base/paths.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

template <class Keep>
Result<std::vector<fs::path>> list_where(const fs::path& folder, Keep keep) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail("Чтение {}: {}", folder.string(), base::system_error_text(error));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (keep(*it, entry_error) && !entry_error) out.push_back(it->path());
  }
  // A failure in the middle of the listing ends it; what was read stays.
  return out;
}

}  // namespace

Result<std::vector<fs::path>> list_folder_files(const fs::path& folder) {
  return list_where(folder, [](const fs::directory_entry& entry, std::error_code& error) {
    return entry.is_regular_file(error);
  });
}

Result<std::vector<fs::path>> list_subfolders(const fs::path& folder) {
  return list_where(folder, [](const fs::directory_entry& entry, std::error_code& error) {
    return entry.is_directory(error);
  });
}

}  // namespace tolm::files
