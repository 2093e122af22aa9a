#pragma once
// The file check run in a child process (this test program started again with
// one disabled test), so that a test can kill it or give it a preloaded
// library; and the comparison of the folders it leaves.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tolm::files {

struct ChildOptions {
  std::filesystem::path result;  // where the child writes its outcome; none: it must succeed
  std::vector<std::string> env;  // NAME=value, added to this process's
  bool preload_faults = false;   // with the disk-faults library preloaded
  // The disabled test the child runs instead of the one check.
  std::string test = "ClientFilesSyncChild.DISABLED_RunsOneSync";
  // Added to the address sanitizer's options, where it runs.
  std::string asan_options = {};
};

// Starts a normal check of `game` against the client URL (or the test the
// options name); -1 on failure.
pid_t start_child_sync(const std::filesystem::path& game, const std::string& url,
                       const ChildOptions& options = {});
// The wait status.
int wait_child(pid_t pid);

// Every entry below `root` by its path: a file's bytes, "<dir>", "<link>",
// and for a patched `.rfs` (outside "backups") its entries' names and
// digests.
std::map<std::string, std::string> folder_tree(const std::filesystem::path& root);
// "missing", "differs" or "extra" and the path, for each path in which two
// trees differ.
std::vector<std::string> tree_differences(const std::map<std::string, std::string>& got,
                                          const std::map<std::string, std::string>& want);
// Replaces `to` by a copy of `from`.
void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tolm::files
