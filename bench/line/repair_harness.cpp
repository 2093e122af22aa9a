// Runs the repair stage of the file check from the command line for the line
// bench: every KEY:SIZE is fetched from CLIENT_URL/KEY into GAME_DIR/KEY as a
// check's repair does it (files at once, durable install, `.gver`), checked
// by its size. Not part of the product.
//
//   repair_harness CLIENT_URL GAME_DIR KEY:SIZE [KEY:SIZE …]
//
// Exit status 0 when every file is in place, 1 on failure (its text on
// standard error), 2 on wrong arguments.
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/heap_policy.hpp"
#include "files/queued_repair.hpp"

int main(int argc, char** argv) {
  // Memory is measured as the launcher keeps it.
  tolm::base::keep_heap_lean();
  using namespace tolm::files;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s CLIENT_URL GAME_DIR KEY:SIZE [KEY:SIZE ...]\n", argv[0]);
    return 2;
  }
  const std::string client_url = argv[1];
  const std::filesystem::path game = argv[2];
  DownloadQueue queue;
  ListingMap listing;
  std::uint64_t bytes = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string item = argv[i];
    const auto colon = item.rfind(':');
    if (colon == std::string::npos) return 2;
    const std::string key = item.substr(0, colon);
    const std::uint64_t size = std::stoull(item.substr(colon + 1));
    queue[key] = {key, fmt::format("size:{}", size)};
    listing.insert_or_assign(key, {key, size});
    bytes += size;
  }
  VerifiedFilesCache cache;
  VerifiedFilesCache pending;
  const std::set<std::string, std::less<>> deferred;
  const ManifestMap manifest;
  const std::filesystem::path gver = game / ".gver";
  const auto control = std::make_shared<RunControl>();
  const ProgressReporter reporter = new_progress_reporter(nullptr);
  const DownloadOptions options;
  const RepairJob job{.queue = queue,
                      .bytes_to_fetch = bytes,
                      .game_dir = game,
                      .client_url = client_url,
                      .gver_path = gver,
                      .cache = cache,
                      .deferred = deferred,
                      .pending = pending,
                      .listing = listing,
                      .manifest = manifest,
                      .control = control,
                      .reporter = reporter,
                      .options = options};
  if (auto repaired = repair_queued_files(job); !repaired) {
    std::fprintf(stderr, "%s\n", repaired.error().c_str());
    return 1;
  }
  return 0;
}
