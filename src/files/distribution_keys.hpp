#pragma once
// Distribution keys: the names of a client's files as the content server lists
// them, their forms, and the rules that decide which keys the file check must
// leave alone, which are archives, and which lie inside an archive's folder.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "files/key_table.hpp"

namespace tolm::files {

// Every '\' turned into '/', nothing else changed: names the file, its backup
// and its download URL.
std::string path_form(std::string_view key);
// The path form with ASCII letters lowered: matches listing, manifest, cache
// and queue entries.
std::string lookup_key(std::string_view key);

// A file the file check never verifies, downloads or replaces: folders, the
// launcher's own files, logs, backups, screenshots, and user-owned configuration.
bool is_protected_key(std::string_view key);

// A key that cannot name a file inside the game folder: absolute, with a drive
// prefix, a NUL, or an empty, "." or ".." part. Such keys are left out of the
// listing and the manifest.
bool is_unsafe_key(std::string_view key);

// A zip archive to unpack: the lookup key ends with ".zip" and holds no "patches".
bool is_archive_key(std::string_view key);

// The folder form: the path form without a ".zip" ending, with a trailing '/',
// ASCII letters lowered ("" and ".zip" give "/").
std::string normalize_key(std::string_view key);

using FolderSet = std::set<std::string, std::less<>>;

// True when the key's lookup key begins with a member of the set.
bool key_in_set(std::string_view key, const FolderSet& folders);

struct ListingEntry {
  std::string_view path;  // path form, letter case as listed
  std::uint64_t size = 0;
};
// The path is the key's own text where the two are the same.
inline void keep_texts(TextArena& arena, ListingEntry& entry, std::string_view key) {
  entry.path = entry.path == key ? key : arena.keep(entry.path);
}
// Lookup key → listing entry, in byte order.
using ListingMap = KeyTable<ListingEntry>;

// Removes every entry whose path key lies inside a folder of the set.
void drop_keys_in_set(ListingMap& listing, const FolderSet& folders);

}  // namespace tolm::files
