// The app module: what the program is, from the application context.
#include "shell/page_api/app_api.hpp"

#include <gtest/gtest.h>

#include "page_api_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;

// Uses the page-API fixture, with its game and splash windows, unchanged.
class AppApiTest : public test::PageApiTest {};

TEST_F(AppApiTest, QueriesAnswerFromTheConfiguration) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"plugin:app|name", "Tolm Project"},          {"plugin:app|version", "0.1.16"},
      {"plugin:app|identifier", "ru.tolm.project"}, {"plugin:app|bundle_type", "executable"},
      {"plugin:app|framework_version", "1.0.0"},    {"plugin:app|supports_multiple_windows", true},
  };
  // Each query must give the same answer whether the game page or the splash page asks, so these
  // values do not depend on the window.
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(ok_in(test::kGameLabel, key), expected) << key;
    EXPECT_EQ(ok_in("splash", key), expected) << key;
  }
}

}  // namespace
}  // namespace tolm::shell
