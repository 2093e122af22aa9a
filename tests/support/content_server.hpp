#pragma once
// A client's content server on loopback for the file check tests: the bucket
// listing (paged by marker), "client.manifest.json" with each described file's
// MD5, and the files themselves with byte ranges. Files may be served with
// other bytes than the listing and manifest describe, to play a bad download.
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_server.hpp"

namespace tolm::test {

class ContentServer {
 public:
  // Whether a file is named by the listing, the manifest or both.
  enum class Described { both, listing_only, manifest_only };

  explicit ContentServer(std::size_t page_size = 1000);

  // The client URL: "http://127.0.0.1:PORT/client".
  std::string url() const;
  LoopbackServer& server() { return server_; }

  // Adds or replaces a file, described and served as `body`.
  void put(const std::string& key, std::string body, Described described = Described::both);
  // Keeps the description of `key` and serves `served` instead.
  void serve_instead(const std::string& key, std::string served);

  // The server path of a key ("/client/<key>").
  static std::string file_path(const std::string& key);
  // GET requests for files (anything but the listing and the manifest).
  std::size_t file_requests() const;
  // GET requests for one key without a Range header, and with any.
  std::size_t whole_requests(const std::string& key) const;
  std::size_t requests_for(const std::string& key) const;

 private:
  struct File {
    std::string body;
    Described described = Described::both;
  };
  std::string listing_page(const std::string& marker) const;
  std::string manifest_text() const;

  LoopbackServer server_;
  std::size_t page_size_;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;  // guarded by mutex_
};

// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// The bytes of a ZIP archive holding the given (name, data) entries; the same
// entries always give the same bytes.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tolm::test
