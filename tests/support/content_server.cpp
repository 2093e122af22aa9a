#include "support/content_server.hpp"

#include <zip.h>

#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace tolm::test {

namespace {

constexpr const char* kPrefix = "/client";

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

}  // namespace

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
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
  if (archive == nullptr) return {};
  for (const auto& [name, data] : entries) {
    // libzip reads the data in zip_close; `entries` outlives it.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0) << zip_strerror(archive);
    // A fixed time, so that the same entries always give the same bytes.
    if (index >= 0) zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 1'700'000'000, 0);
  }
  EXPECT_EQ(zip_close(archive), 0);
  return read_file(path);
}

ContentServer::ContentServer(std::size_t page_size) : page_size_(page_size) {
  server_.on_get(std::string(kPrefix) + "/", [this](const Request& request) {
    const auto marker = request.query.find("marker");
    Response response;
    response.body = listing_page(marker == request.query.end() ? "" : marker->second);
    response.headers["Content-Type"] = "application/xml";
    return response;
  });
  server_.on_get(std::string(kPrefix) + "/client.manifest.json", [this](const Request&) {
    Response response;
    response.body = manifest_text();
    response.headers["Content-Type"] = "application/json";
    return response;
  });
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
  std::string contents;
  std::size_t count = 0;
  std::string last;
  bool truncated = false;
  for (auto it = files_.upper_bound(marker); it != files_.end(); ++it) {
    if (it->second.described == Described::manifest_only) continue;
    if (count == page_size_) {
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
