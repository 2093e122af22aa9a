// Patches the replacement files of a folder into an archive once and prints
// the seconds it took: bench/patch/run drives it.
#include <chrono>
#include <cstdio>

#include "files/rfs_patcher.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: patch_bench ARCHIVE REPLACEMENT_FOLDER\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto result = tolm::files::patch_rfs_archive(argv[1], "bench\\bench.rfs", argv[2]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
