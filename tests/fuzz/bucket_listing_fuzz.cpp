// One page of the bucket listing: every key the listing keeps (neither
// protected nor unsafe) names a path inside the game folder, and keys and
// markers go into addresses only percent-encoded.
#include <algorithm>

#include "base/paths.hpp"
#include "files/bucket_listing.hpp"
#include "files/content_url.hpp"
#include "files/distribution_keys.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

namespace {

constexpr std::string_view kClientUrl = "https://cdn.example/c";

// What an encoded key may hold: unreserved bytes, '/', and escapes.
bool encoded_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/%").find(c) != std::string_view::npos;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = files::read_list_bucket_result(fuzz::as_text(data, size));
  if (!page) return 0;
  const std::filesystem::path root = "/game";
  for (const auto& content : page->contents) {
    if (files::is_protected_key(content.key) || files::is_unsafe_key(content.key)) continue;
    const std::string path = files::path_form(content.key);
    const auto joined = base::safe_join(root, path);
    fuzz::require(joined && fuzz::lies_below(*joined, root),
                  "a kept key names a path inside the game folder", fuzz::quoted(content.key));
    const std::string url = files::client_file_url(kClientUrl, path);
    fuzz::require(url.starts_with(std::string(kClientUrl) + "/") &&
                      encoded_only(std::string_view(url).substr(kClientUrl.size())),
                  "a key goes into its download address encoded", fuzz::quoted(url));
  }
  if (page->next_marker) {
    const std::string url = files::listing_page_url(kClientUrl, page->next_marker);
    const std::string prefix = std::string(kClientUrl) + "/?marker=";
    fuzz::require(
        url.starts_with(prefix) && encoded_only(std::string_view(url).substr(prefix.size())),
        "the next marker goes into the page address encoded", fuzz::quoted(url));
  }
  return 0;
}
