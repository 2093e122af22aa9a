// Patches the replacement files of a folder into an archive once, as the
// patch application does; bench/patch/run times it as a whole process.
#include <cstdio>

#include "files/rfs_patcher.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: patch_bench ARCHIVE REPLACEMENT_FOLDER\n");
    return 2;
  }
  auto result = tolm::files::patch_rfs_archive(argv[1], "bench\\bench.rfs", argv[2]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
