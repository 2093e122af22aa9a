#pragma once
// The client manifest, "client.manifest.json": each distributed file with its
// MD5 digest and size, read strictly and turned into the manifest map.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "files/key_table.hpp"

namespace tolm::files {

class ServerOutage;

inline constexpr const char* kManifestFileName = "client.manifest.json";
// Far above any real manifest (some 100 bytes a file): a body past it is
// refused before it fills the memory.
inline constexpr std::size_t kManifestLimit = std::size_t{64} * 1024 * 1024;

struct ManifestEntry {
  std::optional<std::uint64_t> size;
  std::string_view path;  // path form of the key
  std::string_view md5;   // trimmed, ASCII lower case, never empty
};
inline void keep_texts(TextArena& arena, ManifestEntry& entry, std::string_view key) {
  entry.path = entry.path == key ? key : arena.keep(entry.path);
  entry.md5 = arena.keep(entry.md5);
}
// Lookup key → entry, in byte order.
using ManifestMap = KeyTable<ManifestEntry>;

// The records as read, before any entry is filtered.
struct ClientManifestFileEntry {
  std::optional<std::string> md5;
  std::optional<std::uint64_t> size;
};
struct ClientManifest {
  std::optional<std::int64_t> version;
  // Member name → entry, in document order; a repeated name keeps the value
  // (and the place) of its last occurrence.
  std::vector<std::pair<std::string, ClientManifestFileEntry>> files;
};

// Reads the document. Both records may be an object or a two-element array. A
// repeated `version`, `files`, `md5` or `size`, an integer written with a
// fraction or exponent, a negative size, a byte-order mark or trailing data is
// refused. The error is the reader's description with its line and column.
Result<ClientManifest> read_client_manifest(std::string_view text);

// The two ways read_client_manifest reads, before repeated names are
// resolved: the plain form most manifests are written in (none for any other
// text), and the general reader that takes every document and words every
// error. Apart so that the two can be held to the same records.
std::optional<ClientManifest> read_plain_client_manifest(std::string_view text);
Result<ClientManifest> read_any_client_manifest(std::string_view text);

// The manifest map of a document; errors "Манифест клиента повреждён: {}".
// Entries without a digest and protected keys are skipped silently; keys that
// would name a path outside the game folder are skipped with a WARN line.
// Keys and digests that `known` holds are taken from it, not copied.
Result<ManifestMap> parse_client_manifest(std::string_view text, const KnownTexts& known = {});

// "{client URL without trailing '/'}/client.manifest.json"
std::string manifest_url(std::string_view client_url);

// Fetches (at most kManifestLimit bytes) and parses the manifest; every error
// becomes "Не удалось загрузить манифест клиента (client.manifest.json): {}".
// With `outage`, a server that cannot be reached is waited for (see
// ServerOutage); once it has been gone for the limit the inner text is "нет
// связи с сервером {}". A cancel of that wait is a cancel. `known`, asked
// once the body has come, gives texts the map may take instead of copies.
Result<ManifestMap> load_client_manifest(std::string_view client_url,
                                         ServerOutage* outage = nullptr,
                                         const std::function<KnownTexts()>& known = {});

}  // namespace tolm::files
