// Runs the download engine from the command line, for the benchmark and for
// the test that kills a download half-way and starts it again. Not part of the
// product.
//
//   download_harness [--install] URL PATH [URL PATH …]
//
// The pairs are fetched one after another, each with a fresh run control and
// no progress reporting. With --install each file is fetched into PATH.download
// and moved into place as the repair of a game folder does it: its data on
// its way to the disk once complete and made durable through the descriptor
// that wrote it before it takes its name, and the names made durable some
// files behind, one flush of each folder.
// Exit status 0 when all succeeded, 1 on the first failure (its text on
// standard error), 2 on wrong arguments.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/heap_policy.hpp"
#include "base/paths.hpp"
#include "files/download_engine.hpp"
#include "files/download_state.hpp"
#include "files/file_io.hpp"
#include "files/queued_repair.hpp"
#include "files/run_control.hpp"

namespace {

// Files in place whose names may not be on disk yet, oldest first.
struct Held {
  std::vector<std::filesystem::path> files;
  std::vector<std::uint64_t> sizes;
  std::uint64_t bytes = 0;

  // Makes the names of the oldest durable, until at most `window` bytes are
  // held: one flush of each of their folders.
  bool settle(std::uint64_t window) {
    std::size_t taken = 0;
    while (taken < files.size() && bytes > window) bytes -= sizes[taken++];
    std::vector<std::filesystem::path> folders;
    for (std::size_t i = 0; i < taken; ++i) {
      if (std::find(folders.begin(), folders.end(), files[i].parent_path()) == folders.end()) {
        folders.push_back(files[i].parent_path());
      }
    }
    files.erase(files.begin(), files.begin() + static_cast<long>(taken));
    sizes.erase(sizes.begin(), sizes.begin() + static_cast<long>(taken));
    for (const auto& folder : folders) {
      if (const int error = tolm::files::sync_folder(folder); error != 0) {
        std::fprintf(stderr, "%s\n", tolm::base::system_error_text(error).c_str());
        return false;
      }
    }
    return true;
  }
};

// One file fetched beside its place, its data made durable through the
// descriptor that wrote it, and renamed over its place.
tolm::Status install(const std::string& url, const std::filesystem::path& target) {
  const auto partial = tolm::files::partial_download_path(target);
  tolm::files::DownloadOptions options;
  options.start_writeback = true;
  auto done = tolm::files::run_download(url, partial, std::make_shared<tolm::files::RunControl>(),
                                        {}, options);
  if (!done) return std::unexpected(std::move(done.error().error));
  const int error =
      done->file ? tolm::files::sync_and_close(done->file) : tolm::files::sync_file_data(partial);
  if (error != 0) return tolm::fail("{}", tolm::base::system_error_text(error));
  TOLM_CHECK(tolm::files::install_download(partial, target));
  tolm::files::remove_partial_state(partial);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Memory is measured as the launcher keeps it.
  tolm::base::keep_heap_lean();
  int first = 1;
  const bool install = argc > 1 && std::strcmp(argv[1], "--install") == 0;
  if (install) ++first;
  if (argc - first < 2 || (argc - first) % 2 != 0) {
    std::fprintf(stderr, "usage: %s [--install] URL PATH [URL PATH ...]\n", argv[0]);
    return 2;
  }
  Held held;
  for (int i = first; i + 1 < argc; i += 2) {
    const std::string url = argv[i];
    const std::filesystem::path target = argv[i + 1];
    auto result = install ? ::install(url, target)
                          : tolm::files::download_file(url, target,
                                                       std::make_shared<tolm::files::RunControl>());
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    if (install) {
      std::error_code ignored;
      held.files.push_back(target);
      held.sizes.push_back(std::filesystem::file_size(target, ignored));
      held.bytes += held.sizes.back();
      if (held.bytes > tolm::files::kUnsyncedWindow &&
          !held.settle(tolm::files::kUnsyncedWindow / 2)) {
        return 1;
      }
    }
  }
  return held.settle(0) ? 0 : 1;
}
