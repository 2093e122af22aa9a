#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolm::base {
namespace {

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  // the two characters that differ from the URL alphabet
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode_strict(text), bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(base64_decode_strict(base64_encode(part)), part) << length;
  }
}

TEST(Base64, RefusesAnythingNotCanonical) {
  const std::string cases[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm8",       // padding missing
      "Zg===",     // extra padding
      "Zm9v====",  // a padding group of its own
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits
      "Z===",      // six bits cannot make a byte
      "=",
      "====",
      "Zg==Zg==",    // data after the padding
      "Zm9vYmFy\n",  // trailing line break
      " Zm9v",       // white space
      "Zm 9v",
      std::string("Zm9v\0\0\0\0", 8),  // libsodium stops at NUL: the end pointer shows it
      "Zm-_",                          // URL-safe alphabet
      "Zm9v!",
      "Zm9vYg",       // unpadded tail
      "Zm9\xD0\x96",  // non-ASCII
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(base64_decode_strict(text).has_value()) << testing::PrintToString(text);
  }
  EXPECT_EQ(base64_decode_strict("Zh=="), fail("некорректный Base64"));
}

}  // namespace
}  // namespace tolm::base
