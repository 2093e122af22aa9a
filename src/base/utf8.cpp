/*
 * Validates and repairs UTF-8 by the well-formedness ranges in sequence_at, which is_valid_utf8
 * and to_valid_utf8 share. It also counts, cuts and trims text by code points and Unicode white
 * space, and folds case. to_lower_code_points first repairs its input, so its decoder can assume
 * well-formed sequences. It then maps non-ASCII code points through a C.UTF-8 locale created once
 * per process, and keeps them unchanged when that locale cannot be created. The ASCII helpers work
 * byte by byte.
 */
#include "base/utf8.hpp"

#include <locale.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>

namespace tolm::base {

namespace {

// Length of the well-formed sequence at `pos` (Unicode table 3-7: no
// overlongs, no surrogates, nothing above U+10FFFF), or, when it is
// ill-formed, 0 and in `bad` the length of its maximal subpart (at least 1)
// that one U+FFFD replaces.
std::size_t sequence_at(std::string_view text, std::size_t pos, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  // An ill-formed lead byte is replaced on its own, so bad starts at 1.
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // These bounds apply only to the second byte; every later byte must be 0x80..0xBF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A sequence cut off by the end of the text is one maximal subpart: "E2 82" at the end gives
    // bad 2, so one U+FFFD replaces both bytes.
    if (pos + i >= text.size()) return 0;
    const std::uint8_t next = byte(pos + i);
    // For example, "E0 80 80" fails here at i 1 because 0x80 is below 0xA0, leaving bad 1, so each
    // of the three bytes becomes its own U+FFFD.
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    bad = i + 1;
  }
  return length;
}

bool is_continuation(char c) {
  return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

// Byte length of the White_Space character that begins at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  if (rest.empty()) return 0;
  const auto c = static_cast<std::uint8_t>(rest[0]);
  // TAB, LF, VT, FF, CR and space.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
  if (rest.size() < 3) return 0;
  const auto c1 = static_cast<std::uint8_t>(rest[1]);
  const auto c2 = static_cast<std::uint8_t>(rest[2]);
  if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
  if (c != 0xE2) return 0;
  if (c1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
  }
  return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
}

// Byte length of the White_Space character that ends the text, or 0.
std::size_t space_before_end(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    // A match counts only when the character found at that offset reaches exactly the end of the
    // text.
    if (space_at(text, text.size() - length) == length) return length;
  }
  return 0;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t bad = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII, eight bytes at a time: most texts are mostly ASCII.
    while (pos + 8 <= text.size()) {
      std::uint64_t word = 0;
      // memcpy avoids an unaligned load, and the mask tests every byte's high bit whatever the
      // byte order.
      std::memcpy(&word, text.data() + pos, sizeof word);
      // The word holds a non-ASCII byte, so the per-sequence check takes over from here.
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos == text.size()) break;
    const std::size_t length = sequence_at(text, pos, bad);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t bad = 0;
  std::size_t valid_from = 0;  // valid bytes not copied yet start here
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = sequence_at(text, pos, bad);
    if (length == 0) {
      // Valid runs are copied in one append rather than byte by byte.
      out.append(text.substr(valid_from, pos - valid_from));
      out += "\xEF\xBF\xBD";
      // Skipping the maximal subpart resumes at a byte that may begin a valid sequence.
      pos += bad;
      valid_from = pos;
    } else {
      pos += length;
    }
  }
  out.append(text.substr(valid_from));
  return out;
}

std::string make_valid_utf8(std::string text) {
  // Valid text is returned as the same object, so it is moved, not copied.
  if (is_valid_utf8(text)) return text;
  return to_valid_utf8(text);
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Every byte other than a continuation byte counts, so on invalid text each stray lead byte
    // counts as one.
    if (!is_continuation(c)) ++count;
  }
  return count;
}

std::string_view take_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    if (!is_continuation(text[pos])) {
      // The loop stops at the lead byte of the code point after the last one kept, so that code
      // point's continuation bytes stay: "éa" with count 1 yields the two bytes of "é".
      if (count == 0) break;
      --count;
    }
  }
  return text.substr(0, pos);
}

std::string_view trim_unicode(std::string_view text) {
  // Most texts begin and end with a visible ASCII character, which no white
  // space character contains.
  const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  // Both ends are visible ASCII, so no trimming can happen.
  if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
  while (const std::size_t length = space_at(text, 0)) text.remove_prefix(length);
  while (const std::size_t length = space_before_end(text)) text.remove_suffix(length);
  return text;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone fixes the length, which holds because the input was made valid first.
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string to_lower_code_points(std::string_view text) {
  // newlocale returns (locale_t)0 on failure, and the branch at 242 checks for that.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const char32_t cp = next_code_point(valid, i);
    if (cp < 0x80) {
      // ASCII is lowered without the locale, so it never depends on it.
      out += ascii_lower(static_cast<char>(cp));
    } else if (utf8 != static_cast<locale_t>(0)) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // std::ranges::equal returns false for texts of different lengths before comparing any
  // characters.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace tolm::base
