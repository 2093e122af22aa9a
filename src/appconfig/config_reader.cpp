/*
 * Reads members of configuration JSON strictly, each failure an error whose text starts with
 * `what`. expect_members checks an object's shape first; string_member, bool_member and
 * string_list then take its values, handing the type check to base's json_string and json_bool
 * with the label "what.name".
 */
#include "appconfig/config_reader.hpp"

#include <algorithm>

namespace tolm::appconfig::config_reader {

Status expect_members(const base::Json& object, std::string_view what,
                      std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional) {
  if (!object.is_object()) return fail("{}: ожидался объект", what);
  // Every required member is checked before any unknown one, so an object that both lacks and adds
  // fields reports the missing one.
  for (const auto name : required) {
    if (!object.contains(std::string(name))) return fail("{}: нет поля {}", what, name);
  }
  for (const auto& [name, value] : object.items()) {
    if (std::ranges::find(required, name) == required.end() &&
        std::ranges::find(optional, name) == optional.end()) {
      return fail("{}: неизвестное поле {}", what, name);
    }
  }
  return {};
}

Result<std::string> string_member(const base::Json& object, std::string_view what,
                                  std::string_view name) {
  if (!object.contains(std::string(name))) return fail("{}: нет поля {}", what, name);
  return base::json_string(object.at(std::string(name)), fmt::format("{}.{}", what, name));
}

Result<bool> bool_member(const base::Json& object, std::string_view what, std::string_view name) {
  if (!object.contains(std::string(name))) return fail("{}: нет поля {}", what, name);
  return base::json_bool(object.at(std::string(name)), fmt::format("{}.{}", what, name));
}

Result<std::vector<std::string>> string_list(const base::Json& value, std::string_view what,
                                             bool allow_empty) {
  if (!value.is_array()) return fail("{}: ожидался массив", what);
  if (value.empty() && !allow_empty) return fail("{}: пустой массив", what);
  std::vector<std::string> out;
  for (const auto& item : value) {
    // Each element's error carries the list's own label, not its index, and one mistyped element
    // fails the whole list.
    TOLM_TRY(text, base::json_string(item, what));
    // allow_empty governs both the array and each text: with it true, [""] is accepted as one
    // empty string.
    if (text->empty() && !allow_empty) return fail("{}: пустая строка", what);
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace tolm::appconfig::config_reader
