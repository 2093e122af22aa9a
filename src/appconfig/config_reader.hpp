#pragma once
// Strict reads of the configuration's JSON: a missing, unexpected or mistyped
// member is an error naming it, so that a typo in config/ stops start-up
// instead of silently meaning "nothing".
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tolm::appconfig::config_reader {

// `what` names the object in errors ("app.json", "capabilities.json[0]").
Status expect_members(const base::Json& object, std::string_view what,
                      std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional = {});

Result<std::string> string_member(const base::Json& object, std::string_view what,
                                  std::string_view name);
Result<bool> bool_member(const base::Json& object, std::string_view what, std::string_view name);
// An array of texts; `allow_empty` false refuses "[]" and empty texts.
Result<std::vector<std::string>> string_list(const base::Json& value, std::string_view what,
                                             bool allow_empty = false);

}  // namespace tolm::appconfig::config_reader
