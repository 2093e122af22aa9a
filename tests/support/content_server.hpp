#pragma once
// A client's content server on loopback for the file check tests: the bucket
// listing (paged by marker), "client.manifest.json" with each described file's
// MD5, and the files themselves with byte ranges. Files may be served with
// other bytes than the listing and manifest describe, to play a bad download,
// and the server may play hostile: bodies without end, more than declared,
// endless listings, answers too large for any real one, stalls.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

  // On a free port, or on `port` when one is given.
  explicit ContentServer(std::size_t page_size = 1000, int port = 0);
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  // The client URL: "http://127.0.0.1:PORT/client".
  std::string url() const;
  LoopbackServer& server() { return server_; }

  // Adds or replaces a file, described and served as `body`.
  void put(const std::string& key, std::string body, Described described = Described::both);
  // Keeps the description of `key` and serves `served` instead.
  void serve_instead(const std::string& key, std::string served);

  enum class Hostile {
    // Every request for the file, the range probe included, is answered 200
    // with the file's bytes over and over, without length and without end.
    endless_body,
    // The file is served, ranges and all, with `extra` bytes more than the
    // listing and the manifest declare.
    longer_body,
    // The range probe ("bytes=0-0") is answered 206 "bytes 0-0/{size}" with
    // the file's bytes over and over without end; other requests as usual.
    probe_whole,
    // The file is described but every request for it is answered 404.
    missing,
  };
  void play(const std::string& key, Hostile hostile, std::size_t extra = 1);
  // Every listing page is truncated and hands out a marker never seen before.
  void endless_markers();
  // The number of keys of the listing page asked at a marker ("" for the
  // first page), in place of the page size: a page cut short, or a server
  // that keeps to no page size (SIZE_MAX: every key to the end).
  void page_sizes(std::function<std::size_t(const std::string& marker)> size);
  // Listing pages asked at a marker are answered only once `together` such
  // requests wait at once (from then on at once), or after 10 s. Starts the
  // count of marked_pages_at_once() over.
  void hold_marked_pages(std::size_t together);
  // The most listing requests with a marker that were being answered at once.
  std::size_t marked_pages_at_once() const;
  // The listing pages, or the manifest, are answered with `size` bytes of
  // filler: with their length announced, or chunked without one.
  void oversized_listing(std::size_t size, bool announced);
  void oversized_manifest(std::size_t size, bool announced);
  // The next request for the file without a Range header sends its first
  // `sent` bytes, then nothing until the server stops.
  void stall(const std::string& key, std::size_t sent);
  // Body bytes sent for the file so far.
  std::uint64_t sent_for(const std::string& key) const;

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
  struct Oversized {
    std::size_t size = 0;
    bool announced = false;
  };
  std::string listing_page(const std::string& marker) const;
  // Holds a page asked at a marker as hold_marked_pages says.
  void wait_for_marked_pages();
  std::string manifest_text() const;
  Response answer(std::optional<Oversized> oversized, std::string_view content_type,
                  const std::function<std::string()>& text) const;
  // The piece of the file's bytes repeated without end that starts at `offset`.
  std::string repeated_piece(const std::string& key, std::uint64_t offset) const;

  // What the server's threads read is declared before the server, so that it
  // outlives them: the server stops and joins its threads first.
  std::size_t page_size_;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;                          // guarded by mutex_
  bool endless_markers_ = false;                               // guarded by mutex_
  std::function<std::size_t(const std::string&)> page_sizes_;  // guarded by mutex_
  std::size_t hold_together_ = 0;                              // guarded by mutex_
  std::size_t marked_in_flight_ = 0;                           // guarded by mutex_
  std::size_t marked_peak_ = 0;                                // guarded by mutex_
  std::condition_variable marked_arrived_;
  std::optional<Oversized> oversized_listing_;   // guarded by mutex_
  std::optional<Oversized> oversized_manifest_;  // guarded by mutex_
  LoopbackServer server_;
};

// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

// The bytes of a ZIP archive holding the given (name, data) entries; the same
// entries always give the same bytes.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tolm::test
