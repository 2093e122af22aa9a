#pragma once
// The file check run in a child process (this test program started again with
// one disabled test), so that a test can kill it or give it a preloaded
// library.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolm::files {

struct ChildOptions {
  std::filesystem::path result;  // where the child writes its outcome; none: it must succeed
  std::vector<std::string> env;  // NAME=value, added to this process's
  bool preload_faults = false;   // with the disk-faults library preloaded
};

// Starts a normal check of `game` against the client URL; -1 on failure.
pid_t start_child_sync(const std::filesystem::path& game, const std::string& url,
                       const ChildOptions& options = {});
// The wait status.
int wait_child(pid_t pid);

}  // namespace tolm::files
