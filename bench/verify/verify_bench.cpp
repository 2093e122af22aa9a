// The full verification of a game folder, measured against md5sum by
// bench/verify/run.sh.
//
//   verify_bench generate <folder> <manifest> <total MiB>
//       writes a folder of many small files and a few large ones (incompressible
//       bytes) and a manifest of their MD5 digests and sizes beside it;
//   verify_bench verify <folder> <manifest>
//       runs the full check of every manifest file as the file check does: one
//       blocking task per key, four at a time, results awaited in key order;
//   verify_bench split <folder> <list prefix> <parts>
//       writes NUL-separated file lists balanced by bytes, one per md5sum process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "bench_folder.hpp"
#include "files/client_manifest.hpp"
#include "files/file_verify.hpp"
#include "files/progress.hpp"

namespace fs = std::filesystem;
using namespace tolm;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

int generate_folder(const fs::path& folder, const fs::path& manifest_path,
                    std::uint64_t total_mib) {
  // About 55% of the bytes in eight large archives spread over the folders,
  // the rest in small files of 1 KiB to 128 KiB.
  const std::uint64_t total = total_mib * kMiB;
  const std::uint64_t large_size = total * 55 / 100 / 8;
  bench::Filler filler(0x9E3779B97F4A7C15ull);
  std::vector<bench::GeneratedFile> files;
  std::uint64_t written = 0;
  const auto add = [&](std::string key, std::uint64_t size) {
    files.push_back(bench::write_random_file(folder, std::move(key), size, filler));
    written += size;
  };
  for (int i = 0; i < 8; ++i) add(fmt::format("data{}/pack{}.rfs", i, i), large_size);
  std::uint64_t seed = 12345;
  for (std::uint64_t i = 0; written < total; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint64_t size = 1024 + (seed >> 33) % (127 * 1024);
    add(fmt::format("data{}/models/{:02}/m{:05}.bin", i % 8, i % 37, i), size);
  }
  bench::write_manifest(manifest_path, files);
  std::printf("generated %zu files, %.1f MiB\n", files.size(),
              static_cast<double>(written) / static_cast<double>(kMiB));
  return 0;
}

class CountingChannel final : public files::ProgressChannel {
 public:
  bool send(const std::string& json) override {
    bytes_ += json.size();
    return true;
  }

 private:
  std::atomic<std::uint64_t> bytes_{0};
};

int verify_folder(const fs::path& folder, const fs::path& manifest_path) {
  const auto started = std::chrono::steady_clock::now();
  std::ifstream in(manifest_path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto manifest = files::parse_client_manifest(text);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    return 1;
  }
  // The listing of a server that holds exactly these files.
  files::ListingMap listing;
  for (const auto& [lookup, entry] : *manifest)
    listing[lookup] = {entry.path, entry.size.value_or(0)};

  auto channel = std::make_shared<CountingChannel>();
  files::FileCheckRun run(folder, std::make_shared<const files::VerifiedFilesCache>(),
                          files::new_progress_reporter(channel), manifest->size(), true);
  auto& runtime = base::Runtime::instance();
  std::vector<std::future<Result<files::FileCheckResult>>> tasks;
  tasks.reserve(manifest->size());
  for (const auto& [lookup, entry] : *manifest) {
    const files::ListingEntry* listed = &listing.at(lookup);
    const files::ManifestEntry* described = &entry;
    tasks.push_back(runtime.spawn_blocking([&run, &lookup, listed, described] {
      return files::check_file_task(run, lookup, listed, described);
    }));
  }
  std::uint64_t verified = 0;
  std::uint64_t other = 0;
  for (auto& task : tasks) {
    auto result = task.get();
    if (result && result->status == files::FileCheckStatus::verified_now) {
      ++verified;
    } else {
      ++other;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("verified %llu files in %.3f s, %llu not verified\n",
              static_cast<unsigned long long>(verified), seconds,
              static_cast<unsigned long long>(other));
  return other == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "generate") {
    return generate_folder(args[1], args[2], std::stoull(args[3]));
  }
  if (args.size() == 3 && args[0] == "verify") return verify_folder(args[1], args[2]);
  if (args.size() == 4 && args[0] == "split")
    return bench::split_lists(args[1], args[2], std::stoi(args[3]));
  std::fprintf(stderr,
               "usage: verify_bench generate <folder> <manifest> <total MiB>\n"
               "       verify_bench verify <folder> <manifest>\n"
               "       verify_bench split <folder> <list prefix> <parts>\n");
  return 2;
}
