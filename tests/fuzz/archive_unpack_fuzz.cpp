// A whole zip archive unpacked into a folder: whatever the entries are called,
// nothing is written outside that folder, and nothing there is a link.
#include "files/archive_unpack.hpp"
#include "fuzz_support.hpp"

using namespace tolm;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = fuzz::fresh_scratch_folder();
  // The destination lies two levels down, so that a name climbing out of it
  // by one or two levels still lands where it can be seen.
  const fs::path archive = folder / "archive.zip";
  const fs::path destination = folder / "game" / "data" / "maps";
  fuzz::write_bytes(archive, fuzz::as_text(data, size));

  (void)files::extract_archive(archive, destination);

  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    fuzz::require(!it->is_symlink(), "unpacking makes no link", path.string());
    if (path == archive || path == folder / "game" || path == folder / "game" / "data" ||
        path == destination) {
      continue;
    }
    fuzz::require(fuzz::lies_below(path, destination), "nothing is written outside the folder",
                  path.string());
  }
  fuzz::require(!error, "harness: walking the scratch folder", error.message());
  return 0;
}
