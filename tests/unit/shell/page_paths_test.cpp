// Every command that takes a path refuses one holding NUL before it looks at
// anything: the text would be judged whole while the system reads it only up
// to the NUL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "base/paths.hpp"
#include "page_api_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolm::shell {
namespace {

using base::Json;

class PagePathsTest : public test::PageApiTest {};

TEST_F(PagePathsTest, APathHoldingNulIsRefusedByEveryCommandThatTakesOne) {
  const std::string nul(1, '\0');
  // Judged as text it lies in the app's cache folder; read by the system it
  // names a file elsewhere, which exists or not.
  const std::string cache = (base::xdg_cache_home() / base::kAppIdentifier).string();
  test::write_file(cache + "/x.png", "");
  test::TempDir elsewhere;
  test::write_file(elsewhere.path() / "there", "");
  std::string climb;
  for (int i = 0; i < 16; ++i) climb += "/..";
  const auto through = [&](const std::string& target) {
    return cache + climb + target + nul + climb + cache + "/x.png";
  };
  const std::string present = through((elsewhere.path() / "there").string());
  const std::string absent = through((elsewhere.path() / "not-there").string());

  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  std::vector<Case> cases;
  for (const auto& path : {present, absent}) {
    cases.push_back({"plugin:image|from_path", {{"path", path}}, "path"});
    cases.push_back({"plugin:dialog|open", {{"defaultPath", path}}, "defaultPath"});
    cases.push_back({"plugin:dialog|save", {{"defaultPath", path}}, "defaultPath"});
    cases.push_back(
        {"launcher_set_game_dir", {{"clientKey", "main-client"}, {"dir", path}}, "dir"});
  }
  for (const char* command : {"plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
                              "plugin:path|is_absolute", "plugin:path|normalize"}) {
    cases.push_back({command, {{"path", "a" + nul + "b"}}, "path"});
  }
  cases.push_back({"plugin:path|join", {{"paths", {"a", "b" + nul}}}, "paths"});
  cases.push_back({"plugin:path|resolve", {{"paths", {nul + "/x"}}}, "paths"});
  cases.push_back({"plugin:path|resolve_directory",
                   {{"directory", "document"}, {"path", "a" + nul + "/../../etc"}},
                   "path"});
  cases.push_back({"plugin:tray|set_temp_dir_path", {{"rid", 1}, {"path", "/tmp" + nul}}, "path"});

  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args),
              fmt::format("invalid args `{}` for command `{}`: путь содержит символ NUL", c.key,
                          c.command))
        << c.args.dump();
  }
  // The same text without the NUL is read as ever.
  EXPECT_EQ(ok("plugin:path|join", {{"paths", {"a", "b"}}}), "a/b");
}

}  // namespace
}  // namespace tolm::shell
