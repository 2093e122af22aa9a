#include "files/download_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "base/json.hpp"
#include "files/file_io.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

fs::path partial_state_path(const fs::path& target) {
  fs::path side = target;
  side += ".state";
  return side;
}

std::string write_partial_state(const PartialState& state) {
  std::string text = fmt::format("{{\"total\":{},\"done\":[", state.total);
  for (std::size_t i = 0; i < state.done.size(); ++i) {
    if (i > 0) text += ',';
    text += fmt::format("{}", state.done[i]);
  }
  text += "]}";
  return text;
}

std::optional<PartialState> read_partial_state(std::string_view text) {
  // The strict reader refuses a repeated key, which a lenient one would let
  // the last occurrence win.
  auto json = base::parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto total = json->find("total");
  const auto done = json->find("done");
  if (total == json->end() || done == json->end() || !done->is_array()) return std::nullopt;
  PartialState state;
  auto total_value = base::json_uint(*total, "total");
  if (!total_value) return std::nullopt;
  state.total = *total_value;
  state.done.reserve(done->size());
  for (const auto& count : *done) {
    auto value = base::json_uint(count, "done");
    if (!value) return std::nullopt;
    state.done.push_back(*value);
  }
  return state;
}

std::optional<PartialState> load_partial_state(const fs::path& target) {
  auto text = read_whole_file(partial_state_path(target));
  if (!text) return std::nullopt;
  return read_partial_state(*text);
}

namespace {

// One fixed temporary name: saves of one download never overlap (a stream has
// one writer, segments save under the done-list lock), and a leftover from a
// killed run is overwritten by the next save or removed with the record.
fs::path temporary_state_path(const fs::path& target) {
  fs::path temp = partial_state_path(target);
  temp += ".tmp";
  return temp;
}

}  // namespace

void save_partial_state(const fs::path& target, const PartialState& state) {
  const fs::path side = partial_state_path(target);
  // No fsync: the record is rewritten every second, and after a power loss an
  // empty or missing record only means starting over.
  const fs::path temp = temporary_state_path(target);
  auto file = create_for_writing(temp);
  if (!file) return;
  const std::string text = write_partial_state(state);
  const bool written = base::write_all(file->get(), text.data(), text.size()).has_value();
  if (file->close() != 0 || !written || ::rename(temp.c_str(), side.c_str()) != 0) {
    ::unlink(temp.c_str());
  }
}

void remove_partial_state(const fs::path& target) {
  std::error_code ignored;
  fs::remove(partial_state_path(target), ignored);
  fs::remove(temporary_state_path(target), ignored);
}

}  // namespace tolm::files
