#include "appconfig/label_glob.hpp"

#include <fnmatch.h>

namespace tolm::appconfig {

Result<LabelGlob> LabelGlob::parse(std::string_view pattern) {
  if (pattern.empty()) return fail("пустой шаблон метки окна");
  if (pattern.find_first_of(std::string_view("?[]\\\0", 5)) != std::string_view::npos) {
    return fail("недопустимый шаблон метки окна: \"{}\"", pattern);
  }
  return LabelGlob(std::string(pattern));
}

bool LabelGlob::matches(std::string_view label) const {
  // fnmatch reads C strings; a label with a NUL in it is never one of ours.
  if (label.find('\0') != std::string_view::npos) return false;
  // Without FNM_PATHNAME or FNM_PERIOD '*' also matches '/' and a leading '.'.
  return fnmatch(pattern_.c_str(), std::string(label).c_str(), 0) == 0;
}

}  // namespace tolm::appconfig
