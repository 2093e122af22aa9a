/*
 * Turns the JSON object a page sent with a command into typed values, one key at a time, each
 * failure worded by missing() or invalid() with the key and command name. Required readers fail
 * when the key is absent. The optional ones go through or_absent, which turns an absent or null
 * key into an empty optional and otherwise calls the required reader. Integer readers share
 * integer_in for range checks, path readers add a NUL check on top of the text readers, and
 * object() hands back a nested reader over part of the same JSON.
 */
#include "shell/bridge/command_args.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace tolm::shell {

namespace {

// Worded detail for a wrong kind: a value 1.5 where "a string" is expected gives "invalid type:
// floating point `1.5`, expected a string".
std::string type_error(const base::Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// An integer of the JSON text, or the reader's complaint.
Result<std::int64_t> integer_in(const base::Json& value, std::int64_t low, std::int64_t high,
                                std::string_view expected) {
  // A non-negative integer can be held as unsigned; the callers' lower bounds are zero or below,
  // so only the upper bound can fail here. For example, 4294967296 read as u32 yields "invalid
  // value: integer `4294967296`, expected u32".
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(high)) {
      return fail("invalid value: integer `{}`, expected {}", number, expected);
    }
    return static_cast<std::int64_t>(number);
  }
  // Signed values are checked on both sides: -1 against u32's low of 0 fails.
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high) {
      return fail("invalid value: integer `{}`, expected {}", number, expected);
    }
    return number;
  }
  // Floats fall through to a type error even when whole, so 3.0 is not accepted as an integer.
  return fail(type_error(value, expected));
}

}  // namespace

// Numbers are shown as dumped JSON and strings through dump_json, so quotes and escapes appear as
// the page sent them.
std::string describe_json_value(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case base::Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case base::Json::value_t::string:
      return fmt::format("string {}", base::dump_json(value));
    case base::Json::value_t::array:
      return "sequence";
    case base::Json::value_t::object:
      return "map";
    // Any remaining JSON kinds share one generic word.
    default:
      return "value";
  }
}

ArgReader::ArgReader(std::string_view command, const base::Json& args,
                     std::shared_ptr<platform::InvokeResponder> responder)
    : command_(command), args_(args), responder_(std::move(responder)) {}

// When args_ is not an object (an array, null), every lookup finds nothing, so required readers
// report the key as missing.
const base::Json* ArgReader::find(std::string_view name) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(name);
  return it == args_.end() ? nullptr : &*it;
}

// For command "open" and key "path" this gives "invalid args `path` for command `open`: command
// open missing required key path".
std::string ArgReader::missing(std::string_view name) const {
  return invalid(name, fmt::format("command {} missing required key {}", command_, name));
}

std::string ArgReader::invalid(std::string_view name, const std::string& detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", name, command_, detail);
}

// Absent or null: none; otherwise as the required reader reads it, with its
// texts.
template <class T>
Result<std::optional<T>> ArgReader::or_absent(std::string_view name,
                                              Result<T> (ArgReader::*read)(std::string_view)
                                                  const) const {
  // Null counts as absent here, while a required reader would reject the same null as a wrong
  // type; the read call looks the key up again by name.
  const base::Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  TOLM_TRY(read_value, (this->*read)(name));
  return std::optional<T>(std::move(*read_value));
}

Result<std::string> ArgReader::text(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  if (!value->is_string()) return fail(invalid(name, type_error(*value, "a string")));
  return value->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view name) const {
  return or_absent(name, &ArgReader::text);
}

Result<std::string> ArgReader::path(std::string_view name) const {
  TOLM_TRY(value, text(name));
  // text() has already ensured a string, so only the NUL check remains.
  if (value->find('\0') != std::string::npos) {
    return fail(invalid(name, "путь содержит символ NUL"));
  }
  return std::move(*value);
}

Result<std::optional<std::string>> ArgReader::optional_path(std::string_view name) const {
  return or_absent(name, &ArgReader::path);
}

Result<std::vector<std::string>> ArgReader::path_list(std::string_view name) const {
  TOLM_TRY(paths, text_list(name));
  // One entry with a NUL refuses the whole list; no partial list is returned.
  for (const auto& path : *paths) {
    if (path.find('\0') != std::string::npos) {
      return fail(invalid(name, "путь содержит символ NUL"));
    }
  }
  return std::move(*paths);
}

Result<bool> ArgReader::boolean(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  if (!value->is_boolean()) return fail(invalid(name, type_error(*value, "a boolean")));
  return value->get<bool>();
}

Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view name) const {
  return or_absent(name, &ArgReader::boolean);
}

Result<std::optional<std::int32_t>> ArgReader::optional_i32(std::string_view name) const {
  return or_absent(name, &ArgReader::i32);
}

Result<std::uint32_t> ArgReader::u32(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  // Bounds 0 to the u32 maximum keep the later narrowing cast lossless.
  auto number = integer_in(*value, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!number) return fail(invalid(name, number.error()));
  return static_cast<std::uint32_t>(*number);
}

Result<std::optional<base::Json>> ArgReader::optional_json(std::string_view name) const {
  // Absent and null both give none; a present value is copied into the result.
  const base::Json* value = optional_value(name);
  if (value == nullptr) return std::optional<base::Json>();
  return std::optional<base::Json>(*value);
}

const base::Json* ArgReader::optional_value(std::string_view name) const {
  const base::Json* value = find(name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

Result<std::map<std::string, std::string>> ArgReader::text_map(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  if (!value->is_object()) return fail(invalid(name, type_error(*value, "a map")));
  std::map<std::string, std::string> map;
  // Any entry that is not a string fails the whole map; keys arrive unique from the JSON object.
  for (const auto& [key, entry] : value->items()) {
    if (!entry.is_string()) return fail(invalid(name, type_error(entry, "a string")));
    map[key] = entry.get<std::string>();
  }
  return map;
}

Result<platform::Channel> ArgReader::channel(std::string_view name) const {
  // The channel carries the responder this reader was built with, which defaults to null.
  TOLM_TRY(id, channel_id(name));
  return platform::Channel(responder_, *id);
}

Result<std::int32_t> ArgReader::i32(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  auto number = integer_in(*value, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(), "i32");
  if (!number) return fail(invalid(name, number.error()));
  return static_cast<std::int32_t>(*number);
}

Result<double> ArgReader::number(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  // Integers are accepted too and converted to double.
  if (!value->is_number()) return fail(invalid(name, type_error(*value, "f64")));
  return value->get<double>();
}

Result<std::optional<double>> ArgReader::optional_number(std::string_view name) const {
  return or_absent(name, &ArgReader::number);
}

Result<std::optional<std::uint32_t>> ArgReader::optional_u32(std::string_view name) const {
  return or_absent(name, &ArgReader::u32);
}

Result<std::vector<std::string>> ArgReader::text_list(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  if (!value->is_array()) return fail(invalid(name, type_error(*value, "a sequence")));
  std::vector<std::string> texts;
  for (const auto& entry : *value) {
    if (!entry.is_string()) return fail(invalid(name, type_error(entry, "a string")));
    texts.push_back(entry.get<std::string>());
  }
  return texts;
}

Result<std::string> ArgReader::bytes(std::string_view name, std::size_t max) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  if (!value->is_string()) return fail(invalid(name, type_error(*value, "Base64 text")));
  // Taken by reference so the length can be checked before any copy or decoding.
  const auto& text = value->get_ref<const std::string&>();
  // Four characters for every three bytes: the length alone tells.
  if (text.size() / 4 > (max + 2) / 3)
    return fail(invalid(name, fmt::format("больше {} байт", max)));
  // The length check compares whole four-character groups against groups needed for max bytes: max
  // 10 allows (10+2)/3 = 4 groups, so 20 characters are refused unread while 16 pass on.
  auto bytes = base::base64_decode_strict(text);
  if (!bytes) return fail(invalid(name, bytes.error()));
  // Sixteen characters can decode to as many as 12 bytes, above a max of 10, so the decoded size
  // is checked exactly.
  if (bytes->size() > max) return fail(invalid(name, fmt::format("больше {} байт", max)));
  return std::move(*bytes);
}

Result<std::uint64_t> ArgReader::channel_id(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  // channel_id_of decides which JSON forms count as a channel; anything it rejects is reported as
  // a wrong type.
  const auto id = platform::channel_id_of(*value);
  if (!id) return fail(invalid(name, type_error(*value, "a channel")));
  return *id;
}

Result<std::optional<std::uint64_t>> ArgReader::optional_channel_id(std::string_view name) const {
  return or_absent(name, &ArgReader::channel_id);
}

Result<std::optional<ArgReader>> ArgReader::optional_object(std::string_view name) const {
  return or_absent(name, &ArgReader::object);
}

Result<ArgReader> ArgReader::object(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  if (!value->is_object()) return fail(invalid(name, type_error(*value, "a map")));
  // The nested reader keeps a reference into the same JSON, so that JSON must outlive it; it
  // shares the command name and responder, so its errors name the inner key under the same
  // command.
  return ArgReader(command_, *value, responder_);
}

Result<base::Json> ArgReader::list(std::string_view name) const {
  const base::Json* value = find(name);
  if (value == nullptr) return fail(missing(name));
  if (!value->is_array()) return fail(invalid(name, type_error(*value, "a sequence")));
  return *value;
}

// Null counts as absent, matching the optional readers.
bool ArgReader::has(std::string_view name) const {
  const base::Json* value = find(name);
  return value != nullptr && !value->is_null();
}

}  // namespace tolm::shell
