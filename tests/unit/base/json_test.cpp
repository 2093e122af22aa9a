/*
 * Tests the strict JSON reader and the typed accessors built on it. parse_json_strict yields
 * either a Json value or a short readable error: it refuses a byte-order mark, a key repeated
 * within one object at any depth, trailing content, ill-formed UTF-8, surrogates and nesting past
 * 128 levels, and it enforces caller limits on bytes, values and depth. dump_json writes compact
 * text in insertion order. The typed readers take one value and the name to put in front of any
 * failure.
 */
#include "base/json.hpp"

#include "base/json_caps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolm::base {
namespace {

// Key names may repeat across different objects; only a repeat inside one object is refused.
TEST(ParseJsonStrict, AcceptsWellFormedDocuments) {
  const char* cases[] = {
      R"({"a":1,"b":[1,2,{"c":null}]})",
      R"( [true, false, "x", -0, 1.5, 18446744073709551615] )",
      "\"\xD0\x9F\xF0\x9F\x98\x80\"",  // multi-byte UTF-8 inside a string
      R"({"a":{"k":1},"b":{"k":2}})",  // one key in sibling objects
      R"([{"k":1},{"k":2}])",
      R"({"k":{"k":{"k":1}}})",  // one key at several depths
      "{}\n",
  };
  for (const char* text : cases) {
    EXPECT_TRUE(parse_json_strict(text).has_value()) << text;
  }
}

TEST(ParseJsonStrict, KeepsKeyOrder) {
  const auto value = parse_json_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(value.has_value());
  // Members keep their source order rather than being sorted, so the dump matches the input
  // exactly.
  EXPECT_EQ(dump_json(*value), R"({"z":1,"a":2,"m":3})");
}

TEST(ParseJsonStrict, RefusesWithShortDescriptions) {
  struct Case {
    std::string text;
    std::string error;  // the whole error, or a part of it when `exact` is false
    bool exact;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "метка порядка байтов", true},
      {R"({"x":1,"x":2})", "повторяющийся ключ `x`", true},
      {R"({"a":{"y":1,"b":2,"y":3}})", "повторяющийся ключ `y`", true},
      {R"([{"a":1},{"b":1,"b":2}])", "повторяющийся ключ `b`", true},
      {R"({"\u0078":1,"x":2})", "повторяющийся ключ `x`", true},  // same key, other spelling
      {"{} {}", "expected end of input", false},
      {"1 x", "expected end of input", false},
      {"\"\xFF\"", "ill-formed UTF-8", false},
      {"\"\xC0\xAF\"", "ill-formed UTF-8", false},      // overlong
      {"\"\xED\xA0\x80\"", "ill-formed UTF-8", false},  // encoded surrogate
      {R"("\ud800")", "surrogate", false},              // lone escaped surrogate
      {"", "unexpected end of input", false},
      {"{\"a\":1,}", "parse error", false},
      {"// c\n{}", "parse error", false},
      {"NaN", "parse error", false},
      {"01", "parse error", false},
      {std::string(129, '[') + std::string(129, ']'), "слишком глубокая вложенность", true},
  };
  for (const auto& c : cases) {
    const auto value = parse_json_strict(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    if (c.exact) {
      EXPECT_EQ(value.error(), c.error) << c.text;
    } else {
      EXPECT_NE(value.error().find(c.error), std::string::npos) << c.text << " → " << value.error();
      // Library messages are passed on without the library's exception tag in front.
      EXPECT_EQ(value.error().find("[json.exception"), std::string::npos) << value.error();
    }
  }
}

TEST(ParseJsonStrict, AcceptsNestingUpToTheLimit) {
  // 128 levels are accepted; the 129-level case above is the first one refused.
  EXPECT_TRUE(parse_json_strict(std::string(128, '[') + std::string(128, ']')).has_value());
}

// {"k0":0,"k1":1,…} with `count` keys, and `tail` appended inside the braces.
std::string wide_object(std::size_t count, std::string_view tail = "") {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    text += fmt::format("{}\"k{}\":{}", i == 0 ? "" : ",", i, i);
  }
  return text.append(tail) + "}";
}

TEST(ParseJsonStrict, AWideObjectKeepsItsOrderAndItsRepeatedKeyIsFound) {
  // As many keys as a page's byte array of 200 KB turns into.
  const auto value = parse_json_strict(wide_object(200'000));
  ASSERT_TRUE(value.has_value()) << value.error();
  ASSERT_EQ(value->size(), 200'000u);
  std::size_t i = 0;
  for (const auto& [key, entry] : value->items()) {
    ASSERT_EQ(key, fmt::format("k{}", i)) << i;
    ASSERT_EQ(entry, Json(i)) << i;
    ++i;
  }
  // The repeat comes after all 200,000 keys, so it must still be caught at the very end of a wide
  // object.
  EXPECT_EQ(parse_json_strict(wide_object(200'000, R"(,"k123456":0)")).error(),
            "повторяющийся ключ `k123456`");
}

TEST(ParseJsonStrict, RefusesADocumentOverItsCaps) {
  struct Case {
    std::string text;
    JsonLimits limits;
    std::string error;  // empty: read
  };
  // Worked counts: {"a":[1,2]} is the object, the array and two numbers, 4 values; a third number
  // makes 5. Trailing white space counts toward max_bytes, so "[1,2] " is 6 bytes. With max_depth
  // 1000, 129 levels still fail, because the built-in limit of 128 applies as well.
  const Case cases[] = {
      {"[1,2]", {.max_bytes = 5}, ""},
      {"[1,2] ", {.max_bytes = 5}, "больше 5 байт"},
      // The size is judged before anything is read: not even the syntax.
      {std::string(100, '{'), {.max_bytes = 99}, "больше 99 байт"},
      // Every member, element and the document itself count.
      {R"({"a":[1,2]})", {.max_values = 4}, ""},
      {R"({"a":[1,2,3]})", {.max_values = 4}, "больше 4 значений"},
      {R"({"a":{},"b":{}})", {.max_values = 2}, "больше 2 значений"},
      {wide_object(1'000'000), {.max_values = 100'000}, "больше 100000 значений"},
      // The document's own container counts; the reader's cap stands above.
      {"[[[]]]", {.max_depth = 3}, ""},
      {"[[[[]]]]", {.max_depth = 3}, "слишком глубокая вложенность"},
      {std::string(128, '[') + std::string(128, ']'), {.max_depth = 1000}, ""},
      {std::string(129, '[') + std::string(129, ']'),
       {.max_depth = 1000},
       "слишком глубокая вложенность"},
  };
  for (const auto& c : cases) {
    const auto value = parse_json_strict(c.text, c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(value.has_value()) << c.text << " → " << value.error();
    } else {
      // Only 40 characters are printed, as one input is a million keys long.
      ASSERT_FALSE(value.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(value.error(), c.error);
    }
  }
}

TEST(DumpJson, IsCompactUtf8AndReplacesInvalidBytes) {
  Json value = Json::object();
  value["name"] = "Привет";
  value["list"] = {1, "a b", nullptr};
  value["bad"] = std::string("x\xFFy");
  // The stray 0xFF byte becomes the three-byte replacement character, while valid Cyrillic is
  // written as raw UTF-8, not escaped.
  EXPECT_EQ(dump_json(value),
            "{\"name\":\"Привет\",\"list\":[1,\"a b\",null],\"bad\":\"x\xEF\xBF\xBDy\"}");
}

TEST(JsonTypedReads, Integers) {
  struct Case {
    const char* json;
    Result<std::int64_t> as_int;
    Result<std::uint64_t> as_uint;
  };
  // Errors start with the field name passed in, here n.
  const std::string not_int = "n: ожидалось целое число";
  const std::string range = "n: число вне допустимого диапазона";
  // A number written with a fraction or exponent is never an integer even when whole (1.0, 1e3,
  // -0.0), while -0 reads as 0. Values outside a type's range give the range error, not the
  // not-integer one, as 2^64 does for both types.
  const Case cases[] = {
      {"0", 0, 0u},
      {"-0", 0, 0u},
      {"42", 42, 42u},
      {"-1", -1, fail(range)},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, fail(range)},
      {"9223372036854775808", fail(range), 9223372036854775808u},
      {"18446744073709551615", fail(range), UINT64_MAX},
      {"18446744073709551616", fail(range), fail(range)},
      {"-9223372036854775809", fail(range), fail(range)},
      {"1.0", fail(not_int), fail(not_int)},
      {"1e3", fail(not_int), fail(not_int)},
      {"1.5", fail(not_int), fail(not_int)},
      {"-0.0", fail(not_int), fail(not_int)},
      {"\"1\"", fail(not_int), fail(not_int)},
      {"true", fail(not_int), fail(not_int)},
      {"null", fail(not_int), fail(not_int)},
      {"[1]", fail(not_int), fail(not_int)},
  };
  for (const auto& c : cases) {
    const auto value = parse_json_strict(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    EXPECT_EQ(json_int(*value, "n"), c.as_int) << c.json;
    EXPECT_EQ(json_uint(*value, "n"), c.as_uint) << c.json;
  }
}

TEST(JsonTypedReads, StringsAndBooleans) {
  EXPECT_EQ(json_string(Json("текст"), "s"), "текст");
  EXPECT_EQ(json_string(Json(""), "s"), "");
  EXPECT_EQ(json_bool(Json(true), "b"), true);
  EXPECT_EQ(json_bool(Json(false), "b"), false);
  // No coercion between types: true is not a string, and the text "true" is not a boolean.
  for (const Json& wrong : {Json(nullptr), Json(1), Json(true), Json::array(), Json::object()}) {
    EXPECT_EQ(json_string(wrong, "title"), fail("title: ожидалась строка")) << wrong.dump();
  }
  for (const Json& wrong : {Json(nullptr), Json(0), Json("true"), Json::array()}) {
    EXPECT_EQ(json_bool(wrong, "full"), fail("full: ожидалось логическое значение"))
        << wrong.dump();
  }
}

}  // namespace
}  // namespace tolm::base
