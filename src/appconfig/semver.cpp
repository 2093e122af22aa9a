/*
 * Parses, prints and orders semantic versions. parse_semver peels the text from the right: build
 * metadata after the first '+', then pre-release identifiers after the first '-', then exactly
 * three dotted numbers. Semver::text joins them back, and operator<=> ranks versions by
 * precedence, using compare_identifier for pre-release parts.
 */
#include "appconfig/semver.hpp"

#include <algorithm>
#include <charconv>

namespace tolm::appconfig {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty parts, so "1..2" gives three parts with an empty middle one and "" gives one empty
// part; callers refuse those through is_identifier or is_digits.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Refuses leading zeros such as "01", and through from_chars refuses values beyond 64 bits.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // Without leading zeros a longer run of digits is the larger number, so "9" < "10" by length
    // alone.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string Semver::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Semver& a, const Semver& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // When one side lacks a pre-release, that side is greater, so 1.0.0-rc.1 < 1.0.0; when both lack
  // one they are equal whatever their build.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return b.pre_release.size() == a.pre_release.size()
               ? std::strong_ordering::equal
               : (a.pre_release.empty() ? std::strong_ordering::greater
                                        : std::strong_ordering::less);
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With all shared identifiers equal the longer list is greater, so alpha < alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

Result<Semver> parse_semver(std::string_view text) {
  const auto refuse = [&] { return fail("некорректная версия: \"{}\"", text); };
  Semver v;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (const auto part : split(build, '.')) {
      if (!is_identifier(part)) return refuse();
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Build is already cut off, so a '-' in it never starts a pre-release: "1.2.3-rc.1+b-5" gives
  // pre-release rc, 1 and build b-5.
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) {
        return refuse();
      }
      v.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return refuse();
  }
  return v;
}

}  // namespace tolm::appconfig
