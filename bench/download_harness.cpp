// Runs the download engine from the command line, for the benchmark and for
// the test that kills a download half-way and starts it again. Not part of the
// product.
//
//   download_harness [--install] URL PATH [URL PATH …]
//
// The pairs are fetched one after another, each with a fresh run control and
// no progress reporting. With --install each file is fetched into PATH.download
// and moved into place as the repair of a game folder does it, its data made
// durable some files behind. Exit status 0 when all succeeded, 1 on the first
// failure (its text on standard error), 2 on wrong arguments.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "files/download_engine.hpp"
#include "files/file_io.hpp"
#include "files/queued_repair.hpp"
#include "files/run_control.hpp"

namespace {

bool settle(tolm::files::SyncBehind& unsynced, std::uint64_t window) {
  std::vector<std::filesystem::path> durable;
  if (const int error = unsynced.settle(window, durable); error != 0) {
    std::fprintf(stderr, "%s\n", tolm::base::system_error_text(error).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool install = argc > 1 && std::strcmp(argv[1], "--install") == 0;
  if (install) ++first;
  if (argc - first < 2 || (argc - first) % 2 != 0) {
    std::fprintf(stderr, "usage: %s [--install] URL PATH [URL PATH ...]\n", argv[0]);
    return 2;
  }
  tolm::files::SyncBehind unsynced;
  for (int i = first; i + 1 < argc; i += 2) {
    const std::string url = argv[i];
    const std::filesystem::path target = argv[i + 1];
    const auto fetched_into = install ? tolm::files::partial_download_path(target) : target;
    auto control = std::make_shared<tolm::files::RunControl>();
    auto result = tolm::files::download_file(url, fetched_into, control);
    if (result && install) result = tolm::files::install_download(fetched_into, target);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    if (install) {
      std::error_code ignored;
      unsynced.add(target, std::filesystem::file_size(target, ignored));
      if (unsynced.bytes() > tolm::files::kUnsyncedWindow &&
          !settle(unsynced, tolm::files::kUnsyncedWindow / 2)) {
        return 1;
      }
    }
  }
  if (!settle(unsynced, 0)) return 1;
  return 0;
}
