// A command's arguments as the page sends them (a JSON object), read under
// every key with every kind of the bridge's reader: each kind takes exactly
// the values its type allows, gives them back unchanged, and refuses the rest
// with the bridge's texts. Nested objects are read the same way.
#include <cstdint>
#include <limits>
#include <optional>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "shell/bridge/command_args.hpp"

using namespace tolm;

namespace {

// The command name appears in every expected error text; kDepth lets read_key descend into nested
// objects three levels below the top.
constexpr std::string_view kCommand = "fuzz_command";
constexpr int kDepth = 3;

// For name "x" this gives "invalid args `x` for command `fuzz_command`: command fuzz_command
// missing required key x", which an absent key must produce exactly.
std::string missing_text(std::string_view name) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", name,
                     kCommand, kCommand, name);
}

// `expected` names the wanted type, such as "a string"; the value is described by the bridge's own
// describe_json_value, so the text must match it character for character.
std::string type_text(std::string_view name, const base::Json& value, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", name,
                     kCommand, shell::describe_json_value(value), expected);
}

// Shared head of every refusal for a present key; only this prefix is checked where the reader's
// full text is not predicted here.
std::string invalid_prefix(std::string_view name) {
  return fmt::format("invalid args `{}` for command `{}`: ", name, kCommand);
}

// An integer of the JSON text (never a fraction or exponent form) within
// [low, high].
std::optional<std::int64_t> integer_within(const base::Json& value, std::int64_t low,
                                           std::int64_t high) {
  // Unsigned JSON numbers are checked only against `high`, as every caller passes a `low` of zero
  // or below; for the u32 range 4294967296 is refused and 4294967295 taken.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(high)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  // Signed integers are checked on both ends: -1 is refused for u32, -2147483649 for i32. Fraction
  // and exponent forms are floats in the JSON value and fall through to none, so 1.0 is never an
  // integer here.
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

// A failed read: the missing-key text when absent; otherwise the reader's
// own text under this key's prefix.
template <class T>
void require_refused(const Result<T>& read, std::string_view name, const base::Json* value,
                     std::string_view kind) {
  // A null `value` means the key is absent; a key present with a null value takes the second
  // branch and must still be told with its key and command.
  fuzz::require(!read.has_value(),
                fmt::format("the {} reader refuses what its type does not allow", kind), name);
  if (value == nullptr) {
    fuzz::require(read.error() == missing_text(name), "an absent key is told as missing",
                  read.error());
  } else {
    fuzz::require(read.error().starts_with(invalid_prefix(name)),
                  "a refused value is told with its key and command", read.error());
  }
}

template <class T>
void require_taken(const Result<T>& read, const T& expected, std::string_view name,
                   std::string_view kind) {
  // The reader's error text goes into the failure detail, so a wrongly refused value shows the
  // reason given.
  fuzz::require(read.has_value(), fmt::format("the {} reader takes what its type allows", kind),
                fmt::format("{}: {}", name, read ? "" : read.error()));
  fuzz::require(*read == expected, fmt::format("the {} reader gives the value unchanged", kind),
                name);
}

// Every optional kind: absent or null is none, anything else as required.
template <class T>
void require_optional(const Result<std::optional<T>>& optional, const Result<T>& required,
                      const base::Json* value, std::string_view name, std::string_view kind) {
  // Absent and null both read as a successful none, whatever the required reader says about them.
  if (value == nullptr || value->is_null()) {
    fuzz::require(optional.has_value() && !optional->has_value(),
                  fmt::format("the optional {} reader gives none for absent or null", kind), name);
    return;
  }
  // For any other value the optional reader must match the required one in whether it succeeds, in
  // the value it gives and in its error text.
  fuzz::require(optional.has_value() == required.has_value(),
                fmt::format("the optional {} reader takes what the required one takes", kind),
                name);
  if (optional) {
    fuzz::require(optional->has_value() && **optional == *required,
                  fmt::format("the optional {} reader reads what the required one reads", kind),
                  name);
  } else {
    fuzz::require(optional.error() == required.error(),
                  fmt::format("the optional {} reader refuses with the required one's text", kind),
                  optional.error());
  }
}

// Declared ahead because read_all and read_key call each other to walk nested objects.
void read_key(const shell::ArgReader& reader, const base::Json& args, const std::string& name,
              int depth);

// Every key of an object is read with each reader kind; a non-object input is read only under the
// two names below, which exercises every reader on an argument that is not an object.
void read_all(const shell::ArgReader& reader, const base::Json& args, int depth) {
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) read_key(reader, args, key, depth);
  }
  // Keys that are never there, whatever the input.
  read_key(reader, args, "", depth);
  // The literal is split so that the hex escape stops after \x01; written as one literal, the
  // following "a" would be taken as another hex digit. read_key looks up its value itself, so the
  // checks hold whether or not the input has this key.
  read_key(reader, args,
           "\x01"
           "absent",
           depth);
}

void read_key(const shell::ArgReader& reader, const base::Json& args, const std::string& name,
              int depth) {
  // The expected value is found by scanning the items; it stays null when the key is absent, which
  // the helpers take as "missing".
  const base::Json* value = nullptr;
  if (args.is_object()) {
    for (const auto& [key, entry] : args.items()) {
      if (key == name) value = &entry;
    }
  }
  // has() must be true only for a present, non-null value, so {"k": null} makes has("k") false.
  fuzz::require(reader.has(name) == (value != nullptr && !value->is_null()),
                "a key is there when present and not null", name);

  // Only a JSON string is text; any other present value must be refused with exactly the type text
  // naming it.
  const auto text = reader.text(name);
  if (value != nullptr && value->is_string()) {
    require_taken(text, value->get<std::string>(), name, "text");
  } else {
    require_refused(text, name, value, "text");
    if (value) {
      fuzz::require(text.error() == type_text(name, *value, "a string"),
                    "a text reader names the value it refused", text.error());
    }
  }
  require_optional(reader.optional_text(name), text, value, name, "text");

  // Only true and false are taken; 0, 1 or "true" are refused.
  const auto boolean = reader.boolean(name);
  if (value != nullptr && value->is_boolean()) {
    require_taken(boolean, value->get<bool>(), name, "boolean");
  } else {
    require_refused(boolean, name, value, "boolean");
  }
  require_optional(reader.optional_boolean(name), boolean, value, name, "boolean");

  // The i32 reader takes integers from -2147483648 to 2147483647; 2147483648 or 1.5 must be
  // refused.
  constexpr auto kI32Low = std::numeric_limits<std::int32_t>::min();
  constexpr auto kI32High = std::numeric_limits<std::int32_t>::max();
  const auto i32 = reader.i32(name);
  const auto i32_value = value ? integer_within(*value, kI32Low, kI32High) : std::nullopt;
  if (i32_value) {
    require_taken(i32, static_cast<std::int32_t>(*i32_value), name, "i32");
  } else {
    require_refused(i32, name, value, "i32");
  }
  require_optional(reader.optional_i32(name), i32, value, name, "i32");

  // The u32 range is 0 to 4294967295, with the expected value computed by the same integer_within.
  const auto u32 = reader.u32(name);
  const auto u32_value =
      value ? integer_within(*value, 0, std::numeric_limits<std::uint32_t>::max()) : std::nullopt;
  if (u32_value) {
    require_taken(u32, static_cast<std::uint32_t>(*u32_value), name, "u32");
  } else {
    require_refused(u32, name, value, "u32");
  }
  require_optional(reader.optional_u32(name), u32, value, name, "u32");

  // Any JSON number, integer or fraction, must be taken and equal its value as a double.
  const auto number = reader.number(name);
  if (value != nullptr && value->is_number()) {
    require_taken(number, value->get<double>(), name, "number");
  } else {
    require_refused(number, name, value, "number");
  }
  require_optional(reader.optional_number(name), number, value, name, "number");

  // A text list is an array whose every entry is a string; an empty array gives an empty list, and
  // one non-string entry refuses the whole list.
  const auto list = reader.text_list(name);
  bool all_texts = value != nullptr && value->is_array();
  std::vector<std::string> texts;
  if (all_texts) {
    for (const auto& entry : *value) {
      if (!entry.is_string()) {
        all_texts = false;
        break;
      }
      texts.push_back(entry.get<std::string>());
    }
  }
  if (all_texts) {
    require_taken(list, texts, name, "text list");
  } else {
    require_refused(list, name, value, "text list");
  }

  // A text map is an object whose every value is a string; the expected pairs are collected into a
  // std::map so that the comparison does not depend on key order.
  const auto map = reader.text_map(name);
  bool all_text_values = value != nullptr && value->is_object();
  std::map<std::string, std::string> pairs;
  if (all_text_values) {
    for (const auto& [key, entry] : value->items()) {
      if (!entry.is_string()) {
        all_text_values = false;
        break;
      }
      pairs[key] = entry.get<std::string>();
    }
  }
  if (all_text_values) {
    require_taken(map, pairs, name, "text map");
  } else {
    require_refused(map, name, value, "text map");
  }

  // Bytes travel as Base64 text: taken exactly when the strict decoder takes
  // the text and it holds no more than the cap.
  constexpr std::size_t kBytesCap = 64;
  // For example a string that decodes strictly to 65 bytes must be refused, and one decoding to 64
  // taken.
  const auto bytes = reader.bytes(name, kBytesCap);
  if (value != nullptr && value->is_string()) {
    const auto decoded = base::base64_decode_strict(value->get_ref<const std::string&>());
    if (decoded && decoded->size() <= kBytesCap) {
      require_taken(bytes, *decoded, name, "bytes");
    } else {
      require_refused(bytes, name, value, "bytes");
    }
  } else {
    require_refused(bytes, name, value, "bytes");
  }

  // A channel is an object of exactly one key whose id is a whole number
  // from 0 to 2^53 - 1.
  const auto channel = reader.channel_id(name);
  // The single key must be "__TOLM_CHANNEL__" and its id an integer from 0 to 9007199254740991;
  // 9007199254740992 or a second key in the object refuses it.
  std::optional<std::uint64_t> channel_value;
  if (value != nullptr && value->is_object() && value->size() == 1 &&
      value->items().begin().key() == "__TOLM_CHANNEL__") {
    const auto id = integer_within(value->items().begin().value(), 0, (std::int64_t{1} << 53) - 1);
    if (id) channel_value = static_cast<std::uint64_t>(*id);
  }
  if (channel_value) {
    require_taken(channel, *channel_value, name, "channel");
  } else {
    require_refused(channel, name, value, "channel");
  }
  require_optional(reader.optional_channel_id(name), channel, value, name, "channel");

  // Any array is taken as a list and given back as the same JSON, whatever its entries hold.
  const auto array = reader.list(name);
  if (value != nullptr && value->is_array()) {
    require_taken(array, *value, name, "list");
  } else {
    require_refused(array, name, value, "list");
  }

  // optional_json never fails: absent or null gives none, anything else the value unchanged.
  const auto json = reader.optional_json(name);
  fuzz::require(json.has_value(), "any value reads as JSON", name);
  fuzz::require((value == nullptr || value->is_null()) ? !json->has_value()
                                                       : (json->has_value() && **json == *value),
                "a JSON value is given unchanged", name);

  // The object reader gives a reader over the nested object, which is walked with one level less;
  // at depth 0 the nested keys are no longer read.
  const auto object = reader.object(name);
  if (value != nullptr && value->is_object()) {
    fuzz::require(object.has_value(), "the object reader takes an object", name);
    if (depth > 0) read_all(*object, *value, depth - 1);
  } else {
    require_refused(object, name, value, "object");
  }
  // The optional object reader must succeed exactly for absent, null or an object; its refusal
  // text is not checked.
  const auto optional_object = reader.optional_object(name);
  fuzz::require(
      optional_object.has_value() == (value == nullptr || value->is_null() || value->is_object()),
      "the optional object reader takes absent, null or an object", name);
}

}  // namespace

// Only text the strict JSON parser takes is used; any JSON value, object or not, is then read
// under every key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = base::parse_json_strict(fuzz::as_text(data, size));
  if (!args) return 0;
  const shell::ArgReader reader(kCommand, *args);
  read_all(reader, *args, kDepth);
  return 0;
}
