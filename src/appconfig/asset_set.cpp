/*
 * Serves the packaged pages from tables of key and Brotli stream held as spans: the set refers to
 * the tables and copies nothing at construction, so the tables must outlive it. Each get
 * decompresses its asset anew, in one call, into a buffer of the recorded size.
 */
#include "appconfig/asset_set.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace tolm::appconfig {

AssetSet AssetSet::packaged() {
  return AssetSet(embedded::stored_assets(), embedded::script_hashes());
}

AssetSet::AssetSet(std::span<const embedded::StoredAsset> entries,
                   std::span<const std::string_view> script_hashes)
    : entries_(entries), script_hashes_(script_hashes) {}

std::optional<std::string> AssetSet::get(std::string_view key) const {
  // Keys are compared exactly and linearly; with a duplicate key the first entry wins.
  const auto entry = std::ranges::find_if(entries_, [&](const auto& e) { return e.key == key; });
  if (entry == entries_.end()) return std::nullopt;
  std::string plain(entry->plain_size, '\0');
  std::size_t size = plain.size();
  // One-shot decode: size goes in as the buffer's capacity and comes back as the number of bytes
  // written.
  const auto rc = BrotliDecoderDecompress(
      entry->brotli.size(), reinterpret_cast<const std::uint8_t*>(entry->brotli.data()), &size,
      reinterpret_cast<std::uint8_t*>(plain.data()));
  // A failed decode, or one that yields fewer bytes than plain_size, gives none rather than a
  // short string.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != plain.size()) return std::nullopt;
  return plain;
}

std::vector<std::string_view> AssetSet::list() const {
  std::vector<std::string_view> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.key);
  return keys;
}

std::vector<std::string> AssetSet::csp_hashes(std::string_view /*page_key*/) const {
  // The page key is ignored: every page gets all global script hashes, copied into owned strings.
  return {script_hashes_.begin(), script_hashes_.end()};
}

std::string_view AssetSet::content_type(std::string_view key) {
  // Matching is by suffix and case-sensitive, so "/INDEX.HTML" is served as
  // application/octet-stream.
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace tolm::appconfig
