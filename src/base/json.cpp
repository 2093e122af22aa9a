#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/json_caps.hpp"

namespace tolm::base {

namespace {

// Deep nesting is refused at reading so that no later recursive walk or dump
// of an outside document can exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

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

// Keys are hashed under a secret of the process's own, so that a page cannot
// pick keys that all land in one bucket.
struct KeyHash {
  std::size_t operator()(const std::string& key) const {
    static const auto secret = [] {
      [[maybe_unused]] const int initialised = sodium_init();
      std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
      randombytes_buf(bytes.data(), bytes.size());
      return bytes;
    }();
    std::array<unsigned char, crypto_shorthash_BYTES> hash{};
    crypto_shorthash(hash.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     secret.data());
    std::size_t value = 0;
    std::memcpy(&value, hash.data(), sizeof value);
    return value;
  }
};

// Builds the document as nlohmann's own reader does, but appends each member
// to its object directly: the ordered object's own insert looks the key up
// member by member, which makes a wide object cost the square of its keys.
// Repeated keys are found through a hash set per open object instead.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  StrictBuilder(std::size_t max_values, std::size_t max_depth)
      : max_values_(max_values), max_depth_(std::min(max_depth, kMaxDepth)) {}

  Json root;
  std::string refusal;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (!open_.back().keys.insert(key).second) {
      return refuse(fmt::format("повторяющийся ключ `{}`", key));
    }
    key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    return refuse(short_message(error.what()));
  }

 private:
  struct Open {
    Json* value;
    std::unordered_set<std::string, KeyHash> keys;
  };

  bool refuse(std::string text) {
    refusal = std::move(text);
    return false;
  }

  // Where the next value goes; none when the document holds too many.
  Json* place(Json&& value) {
    if (++values_ > max_values_) {
      refuse(fmt::format("больше {} значений", max_values_));
      return nullptr;
    }
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& array = *parent.get_ptr<Json::array_t*>();
      array.push_back(std::move(value));
      return &array.back();
    }
    // Each key was checked against the set: append without another look-up.
    auto& object = *parent.get_ptr<Json::object_t*>();
    object.Container::emplace_back(std::move(key_), std::move(value));
    return &object.back().second;
  }

  bool add(Json&& value) { return place(std::move(value)) != nullptr; }

  bool open(Json&& empty) {
    if (open_.size() >= max_depth_) return refuse("слишком глубокая вложенность");
    Json* value = place(std::move(empty));
    if (value == nullptr) return false;
    open_.push_back({value, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::size_t max_values_;
  std::size_t max_depth_;
  std::size_t values_ = 0;
  std::string key_;
  // Pointers into the parents stay valid: a parent gets no other member while
  // a child is open.
  std::vector<Open> open_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text, const JsonLimits& limits) {
  // nlohmann skips a byte-order mark silently; a document that starts with one
  // is refused instead.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("метка порядка байтов");
  if (text.size() > limits.max_bytes) return fail("больше {} байт", limits.max_bytes);

  StrictBuilder builder(limits.max_values, limits.max_depth);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root);
  } catch (const std::exception& error) {
    return fail(short_message(error.what()));
  }
  return fail(builder.refusal);
}

// Strict reading costs no more than reading: one pass, without the look-ups
// of an ordered object's own insert.
Result<Json> parse_json_strict(std::string_view text) {
  return parse_json_strict(text, {});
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
