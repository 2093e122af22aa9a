#include "base/json.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace tolm::base {

namespace {

// Deep nesting is refused at reading so that no later recursive walk or dump
// of an outside document can exhaust the stack.
constexpr int kMaxDepth = 128;

struct StrictRefusal {
  std::string message;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string short_message(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// A float here is either a fraction or exponent, or an integer literal too
// large for 64 bits (which the reader keeps as a float).
// `out_of_range` judges whole numbers; a float of exactly -2^63 comes from a
// literal below it (rounded), as -2^63 itself is read as an integer.
std::unexpected<std::string> not_an_integer(const Json& value, std::string_view what,
                                            bool (*out_of_range)(double)) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::trunc(number) == number && out_of_range(number)) {
      return fail("{}: число вне допустимого диапазона", what);
    }
  }
  return fail("{}: ожидалось целое число", what);
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  // nlohmann skips a byte-order mark silently; a document that starts with one
  // is refused instead.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("метка порядка байтов");

  // Keys seen so far, one set per open object.
  std::vector<std::unordered_set<std::string>> open_objects;
  const Json::parser_callback_t check = [&open_objects](int depth, Json::parse_event_t event,
                                                        Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw StrictRefusal{"слишком глубокая вложенность"};
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.back().insert(key).second) {
          throw StrictRefusal{fmt::format("повторяющийся ключ `{}`", key)};
        }
        break;
      }
      default:
        break;
    }
    return true;
  };

  try {
    return Json::parse(text.begin(), text.end(), check);
  } catch (const StrictRefusal& refusal) {
    return fail(refusal.message);
  } catch (const Json::exception& error) {
    return fail(short_message(error.what()));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<std::int64_t> json_int(const Json& value, std::string_view what) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("{}: число вне допустимого диапазона", what);
    }
    return static_cast<std::int64_t>(number);
  }
  return not_an_integer(value, what, [](double n) { return n <= -0x1p63 || n >= 0x1p63; });
}

Result<std::uint64_t> json_uint(const Json& value, std::string_view what) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return fail("{}: число вне допустимого диапазона", what);
    return static_cast<std::uint64_t>(number);
  }
  return not_an_integer(value, what, [](double n) { return n < 0 || n >= 0x1p64; });
}

Result<std::string> json_string(const Json& value, std::string_view what) {
  if (!value.is_string()) return fail("{}: ожидалась строка", what);
  return value.get<std::string>();
}

Result<bool> json_bool(const Json& value, std::string_view what) {
  if (!value.is_boolean()) return fail("{}: ожидалось логическое значение", what);
  return value.get<bool>();
}

}  // namespace tolm::base
