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
#include <algorithm>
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
#include <openssl/evp.h>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "files/client_manifest.hpp"
#include "files/file_verify.hpp"
#include "files/progress.hpp"

namespace fs = std::filesystem;
using namespace tolm;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Fast incompressible filler.
class Filler {
 public:
  explicit Filler(std::uint64_t seed) : state_(seed | 1) {}
  void fill(std::string& buffer) {
    auto* words = reinterpret_cast<std::uint64_t*>(buffer.data());
    for (std::size_t i = 0; i < buffer.size() / 8; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      words[i] = state_;
    }
  }

 private:
  std::uint64_t state_;
};

std::string hex(const unsigned char* bytes, unsigned int length) {
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

bool write_file(const fs::path& path, std::uint64_t size, Filler& filler, std::string& md5) {
  fs::create_directories(path.parent_path());
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
  std::string block(std::min<std::uint64_t>(size, 4 * kMiB) + 8, '\0');
  std::uint64_t left = size;
  bool ok = true;
  while (left > 0 && ok) {
    filler.fill(block);
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    ok = std::fwrite(block.data(), 1, piece, out) == piece;
    EVP_DigestUpdate(context.get(), block.data(), piece);
    left -= piece;
  }
  ok = std::fclose(out) == 0 && ok;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  md5 = hex(digest, length);
  return ok;
}

int generate_folder(const fs::path& folder, const fs::path& manifest_path,
                    std::uint64_t total_mib) {
  // About 55% of the bytes in eight large archives spread over the folders,
  // the rest in small files of 1 KiB to 128 KiB.
  const std::uint64_t total = total_mib * kMiB;
  const std::uint64_t large_size = total * 55 / 100 / 8;
  Filler filler(0x9E3779B97F4A7C15ull);
  base::Json files = base::Json::object();
  std::uint64_t written = 0;
  std::uint64_t count = 0;
  const auto add = [&](const std::string& key, std::uint64_t size) {
    std::string md5;
    if (!write_file(folder / key, size, filler, md5)) {
      std::fprintf(stderr, "cannot write %s\n", key.c_str());
      std::exit(1);
    }
    files[key] = base::Json{{"md5", md5}, {"size", size}};
    written += size;
    ++count;
  };
  for (int i = 0; i < 8; ++i) add(fmt::format("data{}/pack{}.rfs", i, i), large_size);
  std::uint64_t seed = 12345;
  for (std::uint64_t i = 0; written < total; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint64_t size = 1024 + (seed >> 33) % (127 * 1024);
    add(fmt::format("data{}/models/{:02}/m{:05}.bin", i % 8, i % 37, i), size);
  }
  std::ofstream out(manifest_path, std::ios::binary);
  out << base::dump_json(base::Json{{"version", 1}, {"files", files}});
  if (!out) return 1;
  std::printf("generated %llu files, %.1f MiB\n", static_cast<unsigned long long>(count),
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

int split_lists(const fs::path& folder, const std::string& prefix, int parts) {
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      entries.emplace_back(entry.file_size(), entry.path().lexically_relative(folder).string());
    }
  }
  // Largest first onto the lightest list: md5sum gets its best split.
  std::sort(entries.begin(), entries.end(), std::greater<>());
  std::vector<std::uint64_t> loads(static_cast<std::size_t>(parts), 0);
  std::vector<std::string> lists(static_cast<std::size_t>(parts));
  for (const auto& [size, name] : entries) {
    const auto lightest =
        static_cast<std::size_t>(std::min_element(loads.begin(), loads.end()) - loads.begin());
    loads[lightest] += size;
    lists[lightest] += name;
    lists[lightest] += '\0';
  }
  for (int i = 0; i < parts; ++i) {
    std::ofstream out(fmt::format("{}{}", prefix, i), std::ios::binary);
    out << lists[static_cast<std::size_t>(i)];
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "generate") {
    return generate_folder(args[1], args[2], std::stoull(args[3]));
  }
  if (args.size() == 3 && args[0] == "verify") return verify_folder(args[1], args[2]);
  if (args.size() == 4 && args[0] == "split")
    return split_lists(args[1], args[2], std::stoi(args[3]));
  std::fprintf(stderr,
               "usage: verify_bench generate <folder> <manifest> <total MiB>\n"
               "       verify_bench verify <folder> <manifest>\n"
               "       verify_bench split <folder> <list prefix> <parts>\n");
  return 2;
}
