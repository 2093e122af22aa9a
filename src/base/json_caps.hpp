#pragma once
// Strict JSON reading of a document from outside, with caps on what it holds.
#include <cstddef>
#include <limits>
#include <string_view>

#include "base/json.hpp"

namespace tolm::base {

// Checked before the document is read (its size) and while it is read (its
// values: every member, element and the document itself).
struct JsonLimits {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
  // How many containers may be open at once, the document's own counted;
  // the reader's own cap (128) stands when this is higher.
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
};

// As parse_json_strict, in time proportional to the text's length; a document
// over the caps is refused with "больше <n> байт" or "больше <n> значений".
Result<Json> parse_json_strict(std::string_view text, const JsonLimits& limits);

}  // namespace tolm::base
