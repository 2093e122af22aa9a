#pragma once
// Helpers shared by the fuzz targets: the input as text, a scratch folder of
// the process's own, and property checks that stop the run with a report.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tolm::fuzz {

// The input as the parser sees it; no copy, so a read past its end lands in
// the sanitizer's red zone.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first `separator` and the text after it (the whole
// input and nothing when there is none).
std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator);

// A printable form of bytes for reports.
std::string quoted(std::string_view bytes);

// Prints "property failed: {what}" with `detail` and aborts, so that libFuzzer
// keeps the input as a crash artifact.
[[noreturn]] void property_failed(std::string_view what, std::string_view detail = {});

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) property_failed(what, detail);
}

// A reader takes an input exactly when a reference written from its grammar
// does; `reader` names it in the report ("the listener").
inline void require_grammar(bool taken, bool allowed, std::string_view reader,
                            std::string_view input) {
  if (taken == allowed) return;
  property_failed(
      fmt::format("{} takes {} its grammar allows", reader, taken ? "only what" : "everything"),
      quoted(input));
}

// A folder of this process's own under the temporary folder, made empty on
// every call; removed when the process ends normally.
const std::filesystem::path& fresh_scratch_folder();

// Writes `bytes` to `path`, replacing it; aborts on failure (the harness's
// own fault, never the input's).
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);

// Whether a patch or configuration entry at `relative` goes somewhere other
// than its own path: a backslash in it, or the mod folder as its first part.
bool lands_elsewhere(const std::string& relative);

// True when a folder on the way to `relative` stands for an archive of the
// game folder, so that its files went into that archive.
bool inside_archive_folder(const std::filesystem::path& game, const std::string& relative);

// Every regular file below `root`: its '/' separated path from there and its
// content.
std::map<std::string, std::string> files_below(const std::filesystem::path& root);

// Aborts when anything below `root` is a link or lies outside all of
// `allowed` (folders below `root`, which count as inside themselves).
void require_only_below(const std::filesystem::path& root,
                        const std::vector<std::filesystem::path>& allowed, std::string_view what);

// A zip archive of stored (uncompressed) entries, names and contents as given.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// True when the lexically normal form of `path` lies strictly below `root`.
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tolm::fuzz
