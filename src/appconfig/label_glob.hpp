#pragma once
// Window-label patterns of the permissions: '*' matches any run of characters,
// everything else matches itself, case-sensitively.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::appconfig {

class LabelGlob {
 public:
  // Refuses an empty pattern and the metacharacters this form does not give
  // ('?', '[', ']', '\'), so that a pattern never means more than it shows.
  static Result<LabelGlob> parse(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }

 private:
  explicit LabelGlob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

}  // namespace tolm::appconfig
