// Generated game folders for the file benches: incompressible files and their
// MD5 digests, the client manifest written as text in one pass (building it
// through the ordered JSON type costs time quadratic in the number of files),
// and md5sum file lists balanced by bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/json.hpp"

namespace bench {

namespace fs = std::filesystem;

[[noreturn]] inline void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// Fast incompressible filler.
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

struct GeneratedFile {
  std::string key;
  std::uint64_t size = 0;
  std::string md5;
};

inline std::string hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Writes `size` filler bytes to folder/key and returns the file's entry; any
// failure ends the program.
inline GeneratedFile write_random_file(const fs::path& folder, std::string key, std::uint64_t size,
                                       Filler& filler) {
  const fs::path path = folder / key;
  fs::create_directories(path.parent_path());
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(path.c_str(), "wb"),
                                                         &std::fclose);
  if (!out) die(fmt::format("cannot create {}", path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
  constexpr std::uint64_t kBlock = 4 * 1024 * 1024;
  std::string block(static_cast<std::size_t>(std::min(size, kBlock) + 8), '\0');
  for (std::uint64_t left = size; left > 0;) {
    filler.fill(block);
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    if (std::fwrite(block.data(), 1, piece, out.get()) != piece) {
      die(fmt::format("cannot write {}", path.string()));
    }
    EVP_DigestUpdate(context.get(), block.data(), piece);
    left -= piece;
  }
  if (std::fclose(out.release()) != 0) die(fmt::format("cannot write {}", path.string()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return {std::move(key), size, hex(digest, length)};
}

// {"version":1,"files":{"<key>":{"md5":"…","size":N},…}}, in the given order.
inline void write_manifest(const fs::path& path, const std::vector<GeneratedFile>& files) {
  std::string text = R"({"version":1,"files":{)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += ',';
    text += tolm::base::dump_json(tolm::base::Json(files[i].key));
    text += fmt::format(R"(:{{"md5":"{}","size":{}}})", files[i].md5, files[i].size);
  }
  text += "}}";
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) die(fmt::format("cannot write {}", path.string()));
}

// Key and size of every file, one "size key" line each: the content server's
// listing, read without parsing the manifest again.
inline void write_sizes(const fs::path& path, const std::vector<GeneratedFile>& files) {
  std::string text;
  for (const GeneratedFile& file : files) text += fmt::format("{} {}\n", file.size, file.key);
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) die(fmt::format("cannot write {}", path.string()));
}

inline std::vector<std::pair<std::uint64_t, std::string>> read_sizes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(fmt::format("cannot read {}", path.string()));
  std::vector<std::pair<std::uint64_t, std::string>> sizes;
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) die(fmt::format("{}: bad line '{}'", path.string(), line));
    sizes.emplace_back(std::stoull(line.substr(0, blank)), line.substr(blank + 1));
  }
  return sizes;
}

// NUL-separated lists of the folder's files (".gver" left out), one per md5sum
// process, balanced by bytes: largest first onto the lightest list, so that
// md5sum gets its best split.
inline int split_lists(const fs::path& folder, const std::string& prefix, int parts) {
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
    if (!out.flush()) die(fmt::format("cannot write {}{}", prefix, i));
  }
  return 0;
}

}  // namespace bench
