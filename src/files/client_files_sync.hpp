#pragma once
// The client files sync: makes a game folder match the client's distribution
// on its content server. It reads the bucket listing and the client manifest,
// verifies every distributed file with the help of `.gver` (four files at once
// on the blocking pool), and when anything is missing, wrong, or an archive's
// folder is absent, repairs the queued files, unpacks the archives and applies
// the numbered patches.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "files/bucket_listing.hpp"
#include "files/client_manifest.hpp"
#include "files/download_engine.hpp"
#include "files/progress.hpp"
#include "files/run_control.hpp"

namespace tolm::files {

// True when the folder was repaired, unpacked or patched; false when it was
// found up to date; or the first error (a cancel while queued files are
// repaired). `.gver` lists an archive or a patch
// only once it has been unpacked and applied (and what that wrote is on disk):
// an archive or patch it does not list is unpacked and applied by the next
// check, so a check that fails or is killed halfway is finished by the next.
// A line of `.gver` vouches only for what is on disk, wherever a check stops.
// A full check verifies every file as if `.gver` were empty: what it finds
// wrong loses its record when it first saves `.gver`, what it finds right
// keeps it. Pause and cancel take effect only while
// queued files are repaired; a cancel also ends the wait for a server that
// cannot be reached, which the listing and the manifest get as the downloads do
// (the options' outage limit). `options` gives the clock of the retry pauses and
// the runtime whose blocking pool verifies the files.
Result<bool> sync_client_files(const std::filesystem::path& game_dir, std::string_view client_url,
                               const std::shared_ptr<RunControl>& control,
                               const ProgressReporter& reporter, bool full,
                               const DownloadOptions& options = {});

// The listing and the manifest a sync starts from.
struct ClientLists {
  ListingMap listing;
  ManifestMap manifest;
};

// The same sync for a caller that has read the listing and the manifest
// already: the bench of the check alone.
Result<bool> sync_client_files_from(const std::filesystem::path& game_dir,
                                    std::string_view client_url, ClientLists lists,
                                    const std::shared_ptr<RunControl>& control,
                                    const ProgressReporter& reporter, bool full,
                                    const DownloadOptions& options = {});

}  // namespace tolm::files
