// The file check of a generated game folder, measured by bench/check/run.sh.
//
//   check_bench generate <folder> <manifest> <files>
//       writes <files> small files (1 KiB to 32 KiB of incompressible bytes)
//       spread over nested folders, and a client manifest of their MD5 digests
//       and sizes beside it;
//   check_bench check <folder> <manifest> normal|full [runs]
//       serves the bucket listing (pages of 1,000 keys) and the manifest from
//       an in-process loopback server and runs the whole sync against the
//       folder <runs> times; prints the best time of one sync and the best
//       time of fetching and reading the listing and the manifest alone. A
//       normal check first runs once untimed so that `.gver` vouches for
//       every file;
//   check_bench split <folder> <list prefix> <parts>
//       writes NUL-separated file lists balanced by bytes, one per md5sum.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "base/json.hpp"
#include "files/bucket_listing.hpp"
#include "files/client_files_sync.hpp"
#include "files/client_manifest.hpp"
#include "files/progress.hpp"
#include "files/run_control.hpp"

namespace fs = std::filesystem;
using namespace tolm;

namespace {

class Filler {
 public:
  explicit Filler(std::uint64_t seed) : state_(seed | 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  void fill(std::string& buffer) {
    auto* words = reinterpret_cast<std::uint64_t*>(buffer.data());
    for (std::size_t i = 0; i < buffer.size() / 8; ++i) words[i] = next();
  }

 private:
  std::uint64_t state_;
};

std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

int generate_folder(const fs::path& folder, const fs::path& manifest_path, std::uint64_t count) {
  Filler filler(0x9E3779B97F4A7C15ull);
  base::Json files = base::Json::object();
  std::uint64_t total = 0;
  std::string block(32 * 1024 + 8, '\0');
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t size = 1024 + static_cast<std::size_t>(filler.next() % (31 * 1024));
    const std::string key = fmt::format("data{}/models/{:02}/m{:05}.bin", i % 16, i % 50, i);
    filler.fill(block);
    const std::string body = block.substr(0, size);
    fs::create_directories((folder / key).parent_path());
    std::ofstream out(folder / key, std::ios::binary);
    out << body;
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", key.c_str());
      return 1;
    }
    files[key] = base::Json{{"md5", md5_hex(body)}, {"size", size}};
    total += size;
  }
  std::ofstream out(manifest_path, std::ios::binary);
  out << base::dump_json(base::Json{{"version", 1}, {"files", files}});
  std::printf("generated %llu files, %.1f MiB\n", static_cast<unsigned long long>(count),
              static_cast<double>(total) / 1048576.0);
  return out ? 0 : 1;
}

// The content server of the generated folder: listing pages and the manifest.
class ContentServer {
 public:
  explicit ContentServer(const fs::path& manifest_path) {
    std::ifstream in(manifest_path, std::ios::binary);
    manifest_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto parsed = base::Json::parse(manifest_);
    for (const auto& [key, entry] : parsed.at("files").items()) {
      sizes_[key] = entry.at("size").get<std::uint64_t>();
    }
    server_.Get("/client/", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_content(page(request.get_param_value("marker")), "application/xml");
    });
    server_.Get("/client/client.manifest.json",
                [this](const httplib::Request&, httplib::Response& response) {
                  response.set_content(manifest_, "application/json");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ContentServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/client", port_); }

 private:
  std::string page(const std::string& marker) const {
    std::string contents;
    std::string last;
    std::size_t count = 0;
    bool truncated = false;
    for (auto it = sizes_.upper_bound(marker); it != sizes_.end(); ++it) {
      if (count == 1000) {
        truncated = true;
        break;
      }
      contents +=
          fmt::format("<Contents><Key>{}</Key><Size>{}</Size></Contents>", it->first, it->second);
      last = it->first;
      ++count;
    }
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>{}"
        "</IsTruncated>{}{}</ListBucketResult>",
        truncated ? "true" : "false",
        truncated ? fmt::format("<NextMarker>{}</NextMarker>", last) : "", contents);
  }

  std::string manifest_;
  std::map<std::string, std::uint64_t> sizes_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class CountingChannel final : public files::ProgressChannel {
 public:
  bool send(const std::string&) override { return true; }
};

int check(const fs::path& folder, const fs::path& manifest_path, bool full, int runs) {
  ContentServer server(manifest_path);
  const auto reporter = files::new_progress_reporter(std::make_shared<CountingChannel>());
  const auto control = std::make_shared<files::RunControl>();
  const auto once = [&]() -> double {
    const auto started = std::chrono::steady_clock::now();
    auto result = files::sync_client_files(folder, server.url(), control, reporter, full);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!result || *result) {
      std::fprintf(stderr, "the folder was not up to date: %s\n",
                   result ? "files changed" : result.error().c_str());
      return -1;
    }
    return seconds;
  };
  // The share of the two documents: fetched and parsed as the sync does.
  const auto fetch = [&]() -> double {
    const auto started = std::chrono::steady_clock::now();
    auto listing = files::load_bucket_listing(server.url());
    auto manifest = files::load_client_manifest(server.url());
    if (!listing || !manifest) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  if (!full && once() < 0) return 1;  // `.gver` now vouches for every file
  double best = -1;
  double best_fetch = -1;
  for (int run = 0; run < runs; ++run) {
    const double seconds = once();
    const double fetched = fetch();
    if (seconds < 0 || fetched < 0) return 1;
    if (best < 0 || seconds < best) best = seconds;
    if (best_fetch < 0 || fetched < best_fetch) best_fetch = fetched;
  }
  std::printf("%.6f %.6f\n", best, best_fetch);
  return 0;
}

int split_lists(const fs::path& folder, const std::string& prefix, int parts) {
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().filename() != ".gver") {
      entries.emplace_back(entry.file_size(), entry.path().lexically_relative(folder).string());
    }
  }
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
  if ((args.size() == 4 || args.size() == 5) && args[0] == "check" &&
      (args[3] == "normal" || args[3] == "full")) {
    return check(args[1], args[2], args[3] == "full", args.size() == 5 ? std::stoi(args[4]) : 1);
  }
  if (args.size() == 4 && args[0] == "split") {
    return split_lists(args[1], args[2], std::stoi(args[3]));
  }
  std::fprintf(stderr,
               "usage: check_bench generate <folder> <manifest> <files>\n"
               "       check_bench check <folder> <manifest> normal|full [runs]\n"
               "       check_bench split <folder> <list prefix> <parts>\n");
  return 2;
}
