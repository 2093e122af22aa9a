/*
 * Implements the loopback content server. The constructor registers the listing and manifest
 * routes, which are built on demand from the files_ map, while put, serve_instead, play and stall
 * register or alter per-file routes on the underlying LoopbackServer. Every field that handler
 * threads read is guarded by mutex_. Each handler copies what it needs under the lock, then builds
 * its answer without it. The request counters scan the server's recorded requests after the fact.
 */
#include "support/content_server.hpp"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace tolm::test {

namespace {

constexpr const char* kPrefix = "/client";

// Escapes only &, < and >, which is enough for element text, the only place this file uses it;
// quotes pass through unchanged.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// 200 with the whole body, or 206 with the one range "bytes=a-b" / "bytes=a-".
Response range_answer(const std::string& body, const Request& request) {
  Response response;
  response.headers["Accept-Ranges"] = "bytes";
  const std::string range = request.header("Range");
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  char tail = 0;
  // sscanf returns the fields it filled: 1 for "bytes=a-", 2 for "bytes=a-b", and 3 when any
  // character follows b.
  const int read =
      std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64 "%c", &first, &last, &tail);
  // No header, a start at or past the end, or trailing text all give 200 with the whole body; with
  // an empty body every request lands here, so size() - 1 below never wraps.
  if (read < 1 || first >= body.size() || read == 3) {
    response.body = body;
    return response;
  }
  // An open or too-far end is clipped to the last byte: "bytes=2-99" on a 10-byte body answers
  // bytes 2 to 9 with Content-Range "bytes 2-9/10".
  if (read == 1 || last >= body.size()) last = body.size() - 1;
  // An inverted range such as "bytes=5-3" is answered whole.
  if (last < first) {
    response.body = body;
    return response;
  }
  response.status = 206;
  response.body = body.substr(first, last - first + 1);
  response.headers["Content-Range"] = "bytes " + std::to_string(first) + "-" +
                                      std::to_string(last) + "/" + std::to_string(body.size());
  return response;
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // Each digest byte becomes two lower-case hex digits, high nibble first; MD5's 16 bytes give
    // 32 characters.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  const auto path = dir / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr) << "zip_open " << error;
  // A failed open is recorded as a test failure and yields an empty string rather than throwing.
  if (archive == nullptr) return {};
  for (const auto& [name, data] : entries) {
    // libzip reads the data in zip_close; `entries` outlives it.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << zip_strerror(archive);
    // A fixed time, so that the same entries always give the same bytes.
    if (index >= 0) zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1'700'000'000, 0);
  }
  // The archive is written only at zip_close, and read_file runs before dir is destroyed, so the
  // bytes are read while the file still exists.
  EXPECT_EQ(zip_close(archive), 0);
  return read_file(path);
}

ContentServer::ContentServer(std::size_t page_size, int port)
    : page_size_(page_size), server_(port) {
  // The oversized setting is copied under the lock and the lock released, because listing_page
  // takes mutex_ itself and a std::mutex cannot be locked twice by one thread.
  server_.on_get(std::string(kPrefix) + "/", [this](const Request& request) {
    const auto found = request.query.find("marker");
    const std::string marker = found == request.query.end() ? "" : found->second;
    std::optional<Oversized> oversized;
    {
      std::lock_guard lock(mutex_);
      oversized = oversized_listing_;
    }
    // The first page, asked without a marker query, is never held; every marked page is counted in
    // by wait_for_marked_pages and out again here once answered, which is what makes marked_peak_
    // an overlap count.
    if (found == request.query.end()) {
      return answer(oversized, "application/xml", [&] { return listing_page(marker); });
    }
    wait_for_marked_pages();
    Response response = answer(oversized, "application/xml", [&] { return listing_page(marker); });
    std::lock_guard lock(mutex_);
    --marked_in_flight_;
    return response;
  });
  server_.on_get(std::string(kPrefix) + "/client.manifest.json", [this](const Request&) {
    std::optional<Oversized> oversized;
    {
      std::lock_guard lock(mutex_);
      oversized = oversized_manifest_;
    }
    return answer(oversized, "application/json", [this] { return manifest_text(); });
  });
}

Response ContentServer::answer(std::optional<Oversized> oversized, std::string_view content_type,
                               const std::function<std::string()>& text) const {
  Response response;
  response.headers["Content-Type"] = std::string(content_type);
  if (!oversized) {
    response.body = text();
  } else if (oversized->announced) {
    // Announced: a body of size spaces, so its length is known up front.
    response.body.assign(oversized->size, ' ');
  } else {
    // Chunked: up to 64 KiB of spaces per call; the inner min keeps size - offset from wrapping,
    // so with size 100000 an offset of 65536 gives 34464 bytes and an offset of 100000 or more
    // gives none.
    response.stream = [size = oversized->size](std::uint64_t offset) {
      constexpr std::uint64_t kPiece = 65'536;
      return std::string(static_cast<std::size_t>(std::min(kPiece, size - std::min(size, offset))),
                         ' ');
    };
  }
  return response;
}

std::string ContentServer::repeated_piece(const std::string& key, std::uint64_t offset) const {
  constexpr std::size_t kPiece = 65'536;
  std::lock_guard lock(mutex_);
  const auto it = files_.find(key);
  // A missing or empty file repeats "x", so the modulo below never divides by zero.
  const std::string body = it == files_.end() || it->second.body.empty() ? "x" : it->second.body;
  std::string piece;
  piece.reserve(kPiece);
  // The piece starts where offset falls within the repeating body (a 3-byte body at offset 65537
  // starts at byte 2), then whole copies follow until 64 KiB are filled.
  std::size_t at = static_cast<std::size_t>(offset % body.size());
  while (piece.size() < kPiece) {
    const std::size_t taken = std::min(kPiece - piece.size(), body.size() - at);
    piece.append(body, at, taken);
    at = 0;
  }
  return piece;
}

void ContentServer::play(const std::string& key, Hostile hostile, std::size_t extra) {
  std::string body;
  {
    std::lock_guard lock(mutex_);
    // operator[] inserts an empty, fully described file when key is unknown, so playing an unknown
    // key also lists it with size 0.
    body = files_[key].body;
  }
  // endless builds a fresh stream callback for each request; each callback reads the current body
  // of key through repeated_piece.
  const auto endless = [this, key] {
    return [this, key](std::uint64_t offset) { return repeated_piece(key, offset); };
  };
  switch (hostile) {
    case Hostile::endless_body:
      server_.on_get(file_path(key), [endless](const Request&) {
        Response response;
        response.stream = endless();
        return response;
      });
      break;
    case Hostile::longer_body:
      server_.serve(file_path(key), body + std::string(extra, 'x'));
      break;
    case Hostile::probe_whole:
      server_.on_get(file_path(key), [endless, body](const Request& request) {
        Response response = range_answer(body, request);
        // Only the exact probe header switches to the endless stream; the 206 status and
        // Content-Range set by range_answer are kept.
        if (request.header("Range") == "bytes=0-0") {
          response.body.clear();
          response.stream = endless();
        }
        return response;
      });
      break;
    case Hostile::missing:
      server_.on_get(file_path(key), [](const Request&) { return Response{404, "", {}}; });
      break;
  }
}

ContentServer::~ContentServer() {
  {
    std::lock_guard lock(mutex_);
    // Clearing hold_together_ and waking all waiters releases any marked page still held, so
    // handler threads do not sit out their 10 s while the server stops.
    hold_together_ = 0;
  }
  marked_arrived_.notify_all();
}

void ContentServer::page_sizes(std::function<std::size_t(const std::string& marker)> size) {
  std::lock_guard lock(mutex_);
  page_sizes_ = std::move(size);
}

void ContentServer::hold_marked_pages(std::size_t together) {
  std::lock_guard lock(mutex_);
  hold_together_ = together;
  marked_peak_ = 0;
}

std::size_t ContentServer::marked_pages_at_once() const {
  std::lock_guard lock(mutex_);
  return marked_peak_;
}

void ContentServer::wait_for_marked_pages() {
  std::unique_lock lock(mutex_);
  // This request is counted in before the check; the one that brings the count to together clears
  // hold_together_ and releases everyone. With together 3, the first two wait, the third frees all
  // three, and later ones pass at once.
  marked_peak_ = std::max(marked_peak_, ++marked_in_flight_);
  if (hold_together_ != 0 && marked_in_flight_ >= hold_together_) hold_together_ = 0;
  marked_arrived_.notify_all();
  // wait_for gives up after 10 s even when the count is never reached, so a held page is always
  // answered eventually.
  marked_arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return hold_together_ == 0; });
}

void ContentServer::endless_markers() {
  std::lock_guard lock(mutex_);
  endless_markers_ = true;
}

void ContentServer::oversized_listing(std::size_t size, bool announced) {
  std::lock_guard lock(mutex_);
  oversized_listing_ = Oversized{size, announced};
}

void ContentServer::oversized_manifest(std::size_t size, bool announced) {
  std::lock_guard lock(mutex_);
  oversized_manifest_ = Oversized{size, announced};
}

void ContentServer::stall(const std::string& key, std::size_t sent) {
  server_.add_fault(file_path(key),
                    Fault::stall(sent, std::chrono::minutes(10)).only_for_range(""));
}

std::uint64_t ContentServer::sent_for(const std::string& key) const {
  return server_.body_bytes(file_path(key));
}

std::string ContentServer::url() const {
  return server_.url(kPrefix);
}

std::string ContentServer::file_path(const std::string& key) {
  return std::string(kPrefix) + "/" + key;
}

void ContentServer::put(const std::string& key, std::string body, Described described) {
  if (described != Described::manifest_only) server_.serve(file_path(key), body);
  std::lock_guard lock(mutex_);
  files_[key] = File{std::move(body), described};
}

void ContentServer::serve_instead(const std::string& key, std::string served) {
  server_.serve(file_path(key), std::move(served));
}

std::string ContentServer::listing_page(const std::string& marker) const {
  std::lock_guard lock(mutex_);
  if (endless_markers_) {
    // A marker of its own for every page, never one asked before.
    const std::uint64_t asked =
        marker.starts_with("page/") ? std::strtoull(marker.c_str() + 5, nullptr, 10) : 0;
    const std::string next = "page/" + std::to_string(asked + 1);
    return R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><IsTruncated>true)"
           "</IsTruncated><NextMarker>" +
           xml_escape(next) + "</NextMarker></ListBucketResult>";
  }
  // The per-marker size function, when set, replaces the fixed page size.
  const std::size_t page_size = page_sizes_ ? page_sizes_(marker) : page_size_;
  std::string contents;
  std::size_t count = 0;
  std::string last;
  bool truncated = false;
  // upper_bound starts strictly after the marker, so the marker key is not listed again, and keys
  // come in the map's sorted order.
  for (auto it = files_.upper_bound(marker); it != files_.end(); ++it) {
    if (it->second.described == Described::manifest_only) continue;
    // Truncation is set only when one more listable key remains after a full page; a page ending
    // on the last key is not truncated. With page size 0 and any key left, the page is truncated
    // with an empty NextMarker.
    if (count == page_size) {
      truncated = true;
      break;
    }
    contents += "<Contents><Key>" + xml_escape(it->first) + "</Key><Size>" +
                std::to_string(it->second.body.size()) + "</Size></Contents>";
    last = it->first;
    ++count;
  }
  std::string page = R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><IsTruncated>)";
  page += truncated ? "true" : "false";
  page += "</IsTruncated>";
  if (truncated) page += "<NextMarker>" + xml_escape(last) + "</NextMarker>";
  page += contents;
  page += "</ListBucketResult>";
  return page;
}

std::string ContentServer::manifest_text() const {
  std::lock_guard lock(mutex_);
  // ordered_json keeps insertion order, which here is the map's sorted key order; listing_only
  // files are left out.
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [key, file] : files_) {
    if (file.described == Described::listing_only) continue;
    files[key] = {{"md5", md5_hex(file.body)}, {"size", file.body.size()}};
  }
  return nlohmann::ordered_json{{"version", 1}, {"files", files}}.dump();
}

std::size_t ContentServer::file_requests() const {
  std::size_t count = 0;
  const std::string listing = std::string(kPrefix) + "/";
  const std::string manifest = std::string(kPrefix) + "/client.manifest.json";
  for (const auto& request : server_.requests()) {
    // The listing's marker travels in the query, so its path is exactly the listing path and is
    // excluded by that comparison.
    if (request.method == "GET" && request.path.starts_with(listing) && request.path != listing &&
        request.path != manifest) {
      ++count;
    }
  }
  return count;
}

std::size_t ContentServer::whole_requests(const std::string& key) const {
  std::size_t count = 0;
  for (const auto& request : server_.requests()) {
    if (request.method == "GET" && request.path == file_path(key) &&
        request.header("Range").empty()) {
      ++count;
    }
  }
  return count;
}

std::size_t ContentServer::requests_for(const std::string& key) const {
  std::size_t count = 0;
  for (const auto& request : server_.requests()) {
    if (request.method == "GET" && request.path == file_path(key)) ++count;
  }
  return count;
}

}  // namespace tolm::test
