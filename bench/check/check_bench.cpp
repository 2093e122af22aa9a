// The file check of a generated game folder, measured by bench/check/run.sh
// and bench/verify/run.sh.
//
//   check_bench generate <folder> <manifest> <sizes> <files>
//       writes <files> small files (1 KiB to 32 KiB of incompressible bytes)
//       spread over nested folders, a client manifest of their MD5 digests and
//       sizes, and the list of their sizes for the content server;
//   check_bench generate-mixed <folder> <manifest> <sizes> <total MiB>
//       the same for a folder of eight large archives and many small files;
//   check_bench serve <manifest> <sizes>
//       serves the bucket listing (pages of 1,000 keys) and the manifest on
//       loopback, prints the client URL and serves until SIGTERM or SIGINT;
//   check_bench sync <folder> <client URL> normal|full
//       runs the whole sync against the folder once, as the launcher's check
//       does; a folder that is not up to date fails. A normal check needs
//       `.gver` to vouch for the files: the first one writes it;
//   check_bench check <folder> <client URL> normal|full
//       reads the listing and the manifest first, then runs the sync on them,
//       and prints the seconds of that check alone: its wall time and the CPU
//       time of the whole process meanwhile;
//   check_bench fetch <client URL>
//       fetches and reads the listing and the manifest alone, as the sync does;
//   check_bench split <folder> <list prefix> <parts>
//       writes NUL-separated file lists balanced by bytes, one per md5sum.
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "base/heap_policy.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "bench_folder.hpp"
#include "files/bucket_listing.hpp"
#include "files/client_files_sync.hpp"
#include "files/client_manifest.hpp"
#include "files/progress.hpp"
#include "files/run_control.hpp"

namespace fs = std::filesystem;
using namespace tolm;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

int finish_generation(const std::vector<bench::GeneratedFile>& files, const fs::path& manifest_path,
                      const fs::path& sizes_path) {
  bench::write_manifest(manifest_path, files);
  bench::write_sizes(sizes_path, files);
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.size;
  std::printf("generated %zu files, %.1f MiB\n", files.size(),
              static_cast<double>(total) / static_cast<double>(kMiB));
  return 0;
}

// `count` small files of 1 KiB to 32 KiB.
int generate_small(const fs::path& folder, const fs::path& manifest_path,
                   const fs::path& sizes_path, std::uint64_t count) {
  bench::Filler filler(0x9E3779B97F4A7C15ull);
  std::vector<bench::GeneratedFile> files;
  files.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t size = 1024 + filler.next() % (31 * 1024);
    files.push_back(bench::write_random_file(
        folder, fmt::format("data{}/models/{:02}/m{:05}.bin", i % 16, i % 50, i), size, filler));
  }
  return finish_generation(files, manifest_path, sizes_path);
}

// `total_mib` MiB: about 55% of the bytes in eight large archives spread over
// the folders, the rest in small files of 1 KiB to 128 KiB.
int generate_mixed(const fs::path& folder, const fs::path& manifest_path,
                   const fs::path& sizes_path, std::uint64_t total_mib) {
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
  return finish_generation(files, manifest_path, sizes_path);
}

// The content server of the generated folder: listing pages and the manifest.
class ContentServer {
 public:
  ContentServer(const fs::path& manifest_path, const fs::path& sizes_path) {
    std::ifstream in(manifest_path, std::ios::binary);
    manifest_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (auto& [size, key] : bench::read_sizes(sizes_path)) sizes_[std::move(key)] = size;
    // Every page made up front: the time a server takes to build its answers
    // is not the check's.
    for (std::string marker;;) {
      auto [text, next] = page(marker);
      pages_[marker] = std::move(text);
      if (!next) break;
      marker = std::move(*next);
    }
    server_.Get("/client/", [this](const httplib::Request& request, httplib::Response& response) {
      const auto found = pages_.find(request.get_param_value("marker"));
      if (found != pages_.end()) {
        response.set_content(found->second, "application/xml");
      } else {
        response.set_content(page(request.get_param_value("marker")).first, "application/xml");
      }
    });
    server_.Get("/client/client.manifest.json",
                [this](const httplib::Request&, httplib::Response& response) {
                  response.set_content(manifest_, "application/json");
                });
    // As a real server: no small cap on the requests of a connection, and a
    // thread for every connection a client keeps open (the listing's pages
    // and the manifest at once).
    server_.set_keep_alive_max_count(1000);
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A real server's backlog: with the library's five, a client opening its
    // connections at once loses one now and then and waits a second for the
    // SYN to be sent again.
    int listening = -1;
    server_.set_socket_options([&listening](int socket) {
      httplib::default_socket_options(socket);
      listening = socket;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (listening >= 0) ::listen(listening, SOMAXCONN);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ContentServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/client", port_); }

 private:
  // The page after `marker`, and the marker of the next page when there is one.
  std::pair<std::string, std::optional<std::string>> page(const std::string& marker) const {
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
    std::string text = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>{}"
        "</IsTruncated>{}{}</ListBucketResult>",
        truncated ? "true" : "false",
        truncated ? fmt::format("<NextMarker>{}</NextMarker>", last) : "", contents);
    if (!truncated) return {std::move(text), std::nullopt};
    return {std::move(text), std::move(last)};
  }

  std::string manifest_;
  std::map<std::string, std::uint64_t> sizes_;
  std::map<std::string, std::string> pages_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Takes each message as the launcher's page channel does: as a JSON value,
// made on the thread that sends it (the page's own work is left out).
class PageChannel final : public files::ProgressChannel {
 public:
  bool send(const files::ProgressMessage& message) override {
    const base::Json value = files::progress_message_json(message);
    return !value.is_null();
  }
};

int serve(const fs::path& manifest_path, const fs::path& sizes_path) {
  // Blocked before the server's thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ContentServer server(manifest_path, sizes_path);
  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}

int sync(const fs::path& folder, const std::string& url, bool full) {
  const auto reporter = files::new_progress_reporter(std::make_shared<PageChannel>());
  const auto control = std::make_shared<files::RunControl>();
  auto result = files::sync_client_files(folder, url, control, reporter, full);
  if (!result || *result) {
    bench::die(fmt::format("the folder was not up to date: {}",
                           result ? "files changed" : result.error()));
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The check without the listing and the manifest: both are read before the
// clock starts, and the sync is handed them.
int check(const fs::path& folder, const std::string& url, bool full) {
  auto listing = files::load_bucket_listing(url);
  if (!listing) bench::die(listing.error());
  auto manifest = files::load_client_manifest(url);
  if (!manifest) bench::die(manifest.error());
  const auto reporter = files::new_progress_reporter(std::make_shared<PageChannel>());
  const auto control = std::make_shared<files::RunControl>();
  // The launcher's thread pools run long before a check: started here, not
  // on the clock.
  base::Runtime::instance();
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto result = files::sync_client_files_from(
      folder, url, {std::move(*listing), std::move(*manifest)}, control, reporter, full);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const double cpu = cpu_seconds() - cpu_before;
  if (!result || *result) {
    bench::die(fmt::format("the folder was not up to date: {}",
                           result ? "files changed" : result.error()));
  }
  std::printf("%.6f %.6f\n", wall.count(), cpu);
  return 0;
}

int fetch(const std::string& url) {
  auto listing = files::load_bucket_listing(url);
  if (!listing) bench::die(listing.error());
  auto manifest = files::load_client_manifest(url);
  if (!manifest) bench::die(manifest.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory is measured as the launcher keeps it.
  tolm::base::keep_heap_lean();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "generate") {
    return generate_small(args[1], args[2], args[3], std::stoull(args[4]));
  }
  if (args.size() == 5 && args[0] == "generate-mixed") {
    return generate_mixed(args[1], args[2], args[3], std::stoull(args[4]));
  }
  if (args.size() == 3 && args[0] == "serve") return serve(args[1], args[2]);
  if (args.size() == 4 && args[0] == "sync" && (args[3] == "normal" || args[3] == "full")) {
    return sync(args[1], args[2], args[3] == "full");
  }
  if (args.size() == 4 && args[0] == "check" && (args[3] == "normal" || args[3] == "full")) {
    return check(args[1], args[2], args[3] == "full");
  }
  if (args.size() == 2 && args[0] == "fetch") return fetch(args[1]);
  if (args.size() == 4 && args[0] == "split") {
    return bench::split_lists(args[1], args[2], std::stoi(args[3]));
  }
  std::fprintf(stderr,
               "usage: check_bench generate <folder> <manifest> <sizes> <files>\n"
               "       check_bench generate-mixed <folder> <manifest> <sizes> <total MiB>\n"
               "       check_bench serve <manifest> <sizes>\n"
               "       check_bench sync <folder> <client URL> normal|full\n"
               "       check_bench check <folder> <client URL> normal|full\n"
               "       check_bench fetch <client URL>\n"
               "       check_bench split <folder> <list prefix> <parts>\n");
  return 2;
}
