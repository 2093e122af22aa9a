// The client manifest: the plain-form reader, where it reads a document at
// all, reads the same records as the general reader; a document that reads,
// written back in the object form and read again, gives the same records;
// every entry of the manifest map names a path inside the game folder.
#include <algorithm>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "files/client_manifest.hpp"
#include "files/distribution_keys.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

namespace {

// Writes a manifest back in the object form: a "version" key only when the manifest has one, and
// under "files" one object per entry with "md5" (null when the entry has none) and "size" (left
// out when absent), so that reading it again can be compared with the records it came from.
std::string write_manifest(const files::ClientManifest& manifest) {
  base::Json document = base::Json::object();
  if (manifest.version) document["version"] = *manifest.version;
  base::Json entries = base::Json::object();
  for (const auto& [name, entry] : manifest.files) {
    base::Json record = base::Json::object();
    record["md5"] = entry.md5 ? base::Json(*entry.md5) : base::Json(nullptr);
    if (entry.size) record["size"] = *entry.size;
    entries[name] = std::move(record);
  }
  document["files"] = std::move(entries);
  return base::dump_json(document);
}

// Compares the records pairwise in order, so two manifests with the same entries in a different
// order count as different; the readers must therefore keep the document's order, not only its set
// of entries.
bool same(const files::ClientManifest& a, const files::ClientManifest& b) {
  if (a.version != b.version || a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const auto& [name_a, entry_a] = a.files[i];
    const auto& [name_b, entry_b] = b.files[i];
    if (name_a != name_b || entry_a.md5 != entry_b.md5 || entry_a.size != entry_b.size) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Only documents the plain-form reader takes are compared: for each of them the general reader
  // must succeed, and its error text is attached when it does not.
  if (auto plain = files::read_plain_client_manifest(text)) {
    auto general = files::read_any_client_manifest(text);
    fuzz::require(general.has_value(), "the general reader takes what the plain reader takes",
                  general ? "" : general.error());
    fuzz::require(same(*plain, *general), "both readers read the same records");
  }
  // The record reader and the map reader must agree on whether the text is a manifest at all; only
  // then is one of them checked further.
  auto manifest = files::read_client_manifest(text);
  auto map = files::parse_client_manifest(text);
  fuzz::require(manifest.has_value() == map.has_value(), "both readers agree on the document");
  if (!manifest) return 0;

  // Round trip: the object form written from the records must read again and give the same
  // records.
  const std::string written = write_manifest(*manifest);
  auto again = files::read_client_manifest(written);
  fuzz::require(again.has_value(), "a written manifest reads again",
                written + "\n" + (again ? "" : again.error()));
  fuzz::require(same(*manifest, *again), "a written manifest reads as the same records", written);

  const std::filesystem::path root = "/game";
  // Each map key must equal the lookup key of its entry's path, each digest must be non-empty and
  // hold no upper-case ASCII letter, and each path must join under /game.
  for (const auto& [key, entry] : *map) {
    fuzz::require(key == files::lookup_key(entry.path), "entries are found by their lookup key",
                  key);
    fuzz::require(!entry.md5.empty(), "every entry has a digest", key);
    fuzz::require(std::none_of(entry.md5.begin(), entry.md5.end(),
                               [](char c) { return c >= 'A' && c <= 'Z'; }),
                  "digests are lower case", entry.md5);
    const auto joined = base::safe_join(root, entry.path);
    fuzz::require(joined && fuzz::lies_below(*joined, root),
                  "every entry names a path inside the game folder", fuzz::quoted(entry.path));
  }
  return 0;
}
