#pragma once
// The ".state" side file of a download in progress: the file's total size and
// how many bytes of it are already on disk, one count per segment or a single
// count for a stream. It lets a later attempt, or a later run, continue instead
// of starting over. The file is advisory: every failure to read, write or
// delete it is silent, and an unreadable file counts as no record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::files {

struct PartialState {
  std::uint64_t total = 0;
  std::vector<std::uint64_t> done;

  bool operator==(const PartialState&) const = default;
};

// The target's full name with ".state" appended, after any extension it has.
std::filesystem::path partial_state_path(const std::filesystem::path& target);

// {"total":N,"done":[a,b,…]}: compact, "total" first.
std::string write_partial_state(const PartialState& state);
// Accepts the two keys in either order and ignores others. None for anything
// else: not JSON, another shape, a missing or repeated key, a negative number,
// a fraction, a number beyond 64 bits.
std::optional<PartialState> read_partial_state(std::string_view text);

std::optional<PartialState> load_partial_state(const std::filesystem::path& target);
// Replaces the side file whole (a temporary file renamed over it), so a crash
// in the middle of a save leaves the previous record, never a torn one. Does
// not create a missing folder.
void save_partial_state(const std::filesystem::path& target, const PartialState& state);
void remove_partial_state(const std::filesystem::path& target);

}  // namespace tolm::files
