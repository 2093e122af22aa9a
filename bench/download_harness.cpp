// Runs the download engine from the command line, for the benchmark and for
// the test that kills a download half-way and starts it again. Not part of the
// product.
//
//   download_harness URL PATH [URL PATH …]
//
// The pairs are fetched one after another, each with a fresh run control and
// no progress reporting. Exit status 0 when all succeeded, 1 on the first
// failure (its text on standard error), 2 on wrong arguments.
#include <cstdio>
#include <memory>
#include <string>

#include "files/download_engine.hpp"
#include "files/run_control.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || (argc - 1) % 2 != 0) {
    std::fprintf(stderr, "usage: %s URL PATH [URL PATH ...]\n", argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string url = argv[i];
    auto control = std::make_shared<tolm::files::RunControl>();
    auto result = tolm::files::download_file(url, argv[i + 1], control);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
  }
  return 0;
}
