#pragma once
// Semantic versions ("MAJOR.MINOR.PATCH[-pre][+build]"): the application's
// version and the updater's newer-release decision.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::appconfig {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                     // ignored for precedence

  std::string text() const;

  // Precedence order: build metadata plays no part, a pre-release comes before
  // its release, numeric identifiers compare as numbers.
  friend std::strong_ordering operator<=>(const Semver& a, const Semver& b);
  friend bool operator==(const Semver& a, const Semver& b) { return (a <=> b) == 0; }
};

// Strict parse: no leading zeros in numbers, no empty identifiers, no "v" prefix.
Result<Semver> parse_semver(std::string_view text);

}  // namespace tolm::appconfig
