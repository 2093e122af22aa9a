#pragma once
// UTF-8 helpers: validation, Unicode white-space trimming, cutting by code
// points; and ASCII case, for names that protocols and file formats compare
// without it.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolm::base {

bool is_valid_utf8(std::string_view text);

// Replaces every invalid sequence by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// The same for a text given away: valid text comes back as it is, uncopied.
std::string make_valid_utf8(std::string text);

// Number of code points of valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

// The first `count` code points (all of the text when it is shorter).
std::string_view take_code_points(std::string_view text, std::size_t count);

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode(std::string_view text);

// Lower-cases each code point by the C.UTF-8 locale's mapping, whatever the
// process locale; invalid sequences become U+FFFD first.
std::string to_lower_code_points(std::string_view text);

// Trims ASCII white space only.
std::string_view trim_ascii(std::string_view text);

// 'A'..'Z' lower-cased; every other byte, UTF-8 included, is left as it is.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
// Whether the two are equal once ASCII letters are lower-cased.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tolm::base
