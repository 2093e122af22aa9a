#pragma once
// The content server's bucket listing (S3 ListObjects version 1, paged by
// marker): the XML records of one page and the listing map of all pages.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "files/client_manifest.hpp"
#include "files/distribution_keys.hpp"

namespace pugi {
class xml_node;
}

namespace tolm::files {

class ServerOutage;

// Far above any real page (a thousand keys): a body past it is refused
// before it fills the memory.
inline constexpr std::size_t kListingPageLimit = std::size_t{8} * 1024 * 1024;
// Far above the pages of any real bucket: a server that keeps handing out new
// markers ends the listing here.
inline constexpr std::size_t kMaxListingPages = 10'000;
// Pages asked for at once when markers are planned. Each page costs a round
// trip: sixteen keep a player's line busy where eight leave it half idle.
inline constexpr std::size_t kListingPagesAtOnce = 16;

struct ListBucketContent {
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::string> etag;
};

struct ListBucketResult {
  bool is_truncated = false;
  std::optional<std::string> next_marker;
  std::vector<ListBucketContent> contents;
};

// One page. Only direct children of the root and of each Contents count; the
// error is the reader's description in Russian, naming the field and whether
// it belongs to the page or to a Contents entry.
Result<ListBucketResult> read_list_bucket_result(std::string_view body);
Result<ListBucketContent> read_list_bucket_content(const pugi::xml_node& contents);

// The URL of a listing page: "{base}/" or "{base}/?marker={encoded marker}".
std::string listing_page_url(std::string_view client_url, const std::optional<std::string>& marker);

// Where the keys of a listing are expected to lie, from a source that arrives
// beside it (`.gver`, the manifest). Asked with the page size the first page
// showed, after each page and at short intervals meanwhile, until it
// answers: none while the source is still on its way, else the keys to ask
// for pages at, in any order (empty when the source has none or failed).
using ListingMarkers = std::function<std::optional<std::vector<std::string>>(std::size_t)>;

// Texts the listing's keys may point into instead of copies, from a source
// that arrives beside it (`.gver`): asked before each run of keys is added
// until it answers, none while the source is still on its way.
using ListingKnownTexts = std::function<std::optional<KnownTexts>()>;

// Every `page_size`-th key of a sorted map, as `key_of` gives it for an entry:
// where pages of that size end when the listing holds the same keys.
template <class Map, class KeyOf>
std::vector<std::string> every_nth_key(const Map& map, std::size_t page_size, KeyOf key_of) {
  std::vector<std::string> keys;
  if (page_size == 0) return keys;
  keys.reserve(map.size() / page_size);
  std::size_t position = 0;
  for (const auto& entry : map) {
    if (++position % page_size == 0) keys.emplace_back(key_of(entry));
  }
  return keys;
}
// The paths of the manifest at every `page_size`-th key.
std::vector<std::string> manifest_markers(const ManifestMap& manifest, std::size_t page_size);

// Reads every page under the client URL into the listing map. Protected keys
// are left out; keys that would name a path outside the game folder are left
// out with a WARN line. A page that repeats a marker already asked for ends the
// listing with an error instead of looping, and so does a truncated page after
// `max_pages` pages; a truncated page without NextMarker continues after its
// last key. Pages are read up to kListingPageLimit bytes. With `outage`, a
// server that cannot be reached is waited for (see ServerOutage); once it has
// been gone for the limit: "Не удалось получить список файлов: нет связи с
// сервером {}". Other errors: those of fetch_text, and "Разбор листинга S3
// ({}): {}" with the page URL.
//
// With `markers`, the pages after the first are asked for kListingPagesAtOnce
// at a time, at the planned markers, each run between two of them read on
// from its own last key until it reaches the next: the result is the one of
// the page-after-page read. A server that answers a planned page with a
// failure, keys out of order or keys before the marker is read page after
// page from the start instead. Keys that `known` holds are taken from it.
Result<ListingMap> load_bucket_listing(std::string_view client_url,
                                       std::size_t max_pages = kMaxListingPages,
                                       ServerOutage* outage = nullptr,
                                       const ListingMarkers& markers = {},
                                       const ListingKnownTexts& known = {});

}  // namespace tolm::files
