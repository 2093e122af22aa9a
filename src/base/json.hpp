#pragma once
// Strict JSON reading and JSON writing with declared key order.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tolm::base {

using Json = nlohmann::ordered_json;

// Parses one JSON document. Refused, with the reader's description: a byte-order
// mark, a key repeated within one object, trailing data, invalid UTF-8.
Result<Json> parse_json_strict(std::string_view text);

// Writes compact JSON; keys stay in insertion order, invalid UTF-8 in strings
// is replaced by U+FFFD instead of failing.
std::string dump_json(const Json& value);

// Typed reads that refuse what a lenient reader would coerce: a fraction or an
// exponent where an integer is due, a number out of range, a wrong type.
// `what` names the field in the error text.
Result<std::int64_t> json_int(const Json& value, std::string_view what);
Result<std::uint64_t> json_uint(const Json& value, std::string_view what);
Result<std::string> json_string(const Json& value, std::string_view what);
Result<bool> json_bool(const Json& value, std::string_view what);

}  // namespace tolm::base
