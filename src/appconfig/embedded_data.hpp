#pragma once
// The data embedded at build time (its source is generated from config/ and
// dist/ by tools/embed_data.cpp): configuration texts, Brotli-compressed page
// assets and the script hashes for a content security policy.
#include <cstddef>
#include <span>
#include <string_view>

namespace tolm::appconfig::embedded {

struct ConfigText {
  std::string_view name;  // path under config/, e.g. "permissions/app.json"
  std::string_view text;
};

struct StoredAsset {
  std::string_view key;     // e.g. "/index.html"
  std::string_view brotli;  // one Brotli stream; identical contents share it
  std::size_t plain_size;
};

std::span<const ConfigText> config_texts();
std::span<const StoredAsset> stored_assets();
std::span<const std::string_view> script_hashes();

}  // namespace tolm::appconfig::embedded
