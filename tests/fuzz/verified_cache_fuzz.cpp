// `.gver`, the verified-files cache: the file reads as its documented line
// grammar says; the cache written and read again is the same cache, but for
// empty signatures (left out) and a CR at a signature's end (only a last line
// without LF gives one; written, it reads as part of the line end).
#include <algorithm>
#include <map>
#include <string>

#include "base/utf8.hpp"
#include "files/verified_cache.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

namespace {

// Lookup key → signature, as a map of its own.
using Lines = std::map<std::string, std::string, std::less<>>;

Lines lines_of(const files::VerifiedFilesCache& cache) {
  Lines lines;
  for (const auto& [key, signature] : cache) lines.emplace(key, signature);
  return lines;
}

Lines reference(std::string_view text) {
  Lines cache;
  if (!base::is_valid_utf8(text)) return cache;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    cache[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  return cache;
}

std::string listing(const files::VerifiedFilesCache& cache) {
  std::string out;
  for (const auto& [key, signature] : cache)
    out += fuzz::quoted(key) + "=" + fuzz::quoted(signature) + "\n";
  return out;
}

files::VerifiedFilesCache written_and_read(const std::filesystem::path& path,
                                           const files::VerifiedFilesCache& cache) {
  const auto error = files::write_gver(path, cache);
  if (error) fuzz::property_failed("harness: writing .gver", error.message());
  return files::read_gver(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto path = fuzz::fresh_scratch_folder() / files::kVerifiedCacheFileName;
  fuzz::write_bytes(path, text);
  const auto cache = files::read_gver(path);
  fuzz::require(lines_of(cache) == reference(text), "the file reads as its grammar says",
                fuzz::quoted(text) + "\n" + listing(cache));

  // Written, an empty signature is left out and a signature's last CR reads
  // as part of the line end.
  files::VerifiedFilesCache expected;
  for (const auto& [key, signature] : cache) {
    if (signature.empty()) continue;
    std::string_view kept = signature;
    if (kept.ends_with('\r')) kept.remove_suffix(1);
    expected.insert_or_assign(key, kept);
  }
  const auto again = written_and_read(path, cache);
  fuzz::require(again == expected, "the written cache reads as the same cache",
                listing(cache) + "----\n" + listing(again));
  const bool plain = std::ranges::none_of(again, [](const auto& entry) {
    return entry.second.empty() || entry.second.ends_with('\r');
  });
  if (plain) {
    fuzz::require(written_and_read(path, again) == again,
                  "a cache without those signatures reads back unchanged", listing(again));
  }
  return 0;
}
