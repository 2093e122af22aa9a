#pragma once
// The packaged pages (the splash page): a fixed table from path key to one
// Brotli stream, decoded when an asset is asked for, plus the script hashes a
// content security policy would name.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/embedded_data.hpp"

namespace tolm::appconfig {

// Pages of the asset set are served under this scheme and authority, e.g.
// "tolm://localhost/index.html"; such a page is a local page for the permissions.
inline constexpr std::string_view kAssetScheme = "tolm";
inline constexpr std::string_view kAssetHost = "localhost";

class AssetSet {
 public:
  // The assets embedded in the program.
  static AssetSet packaged();

  AssetSet(std::span<const embedded::StoredAsset> entries,
           std::span<const std::string_view> script_hashes);

  // The decoded content of the key, looked up byte for byte ("/index.html");
  // none for an unknown key or a stream that does not decode to its size.
  std::optional<std::string> get(std::string_view key) const;

  // Every key, in table order.
  std::vector<std::string_view> list() const;

  // The script hashes for a page: the global ones, then the page's inline ones
  // (no page has any).
  std::vector<std::string> csp_hashes(std::string_view page_key) const;

  // MIME type by the key's extension, for serving.
  static std::string_view content_type(std::string_view key);

 private:
  std::span<const embedded::StoredAsset> entries_;
  std::span<const std::string_view> script_hashes_;
};

}  // namespace tolm::appconfig
