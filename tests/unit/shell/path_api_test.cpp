// The path module: the helpers as POSIX path helpers customarily answer, and
// the named folders of this desktop.
#include "shell/page_api/path_api.hpp"

#include <gtest/gtest.h>

#include "page_api_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;

// Adds nothing to PageApiTest; the command tests get their own suite name under it.
class PathApiTest : public test::PageApiTest {};

// The table pins the edge cases. An empty path has dirname and normal form ".". The root has an
// empty basename. A trailing slash is ignored by basename and dirname but kept by normalize. A
// leading-dot name has no extension, while "a." has ".". Doubled slashes collapse in normalize,
// yet dirname of "//a//b//" keeps "//a".
TEST(PathHelpers, AnswerAsPosixPathHelpers) {
  struct Case {
    std::string path;
    std::string base, dir, ext, normal;
    bool absolute;
  };
  // Worked normalizations: "/a/./b/../../.." goes /a/b, then /a, then /, and a ".." at the root
  // stays "/". "../x/../../y" keeps its leading ".." because there is nothing to cancel it: ../x
  // becomes .., then ../.., then ../../y.
  const std::vector<Case> cases = {
      {"/a/b/c.txt", "c.txt", "/a/b", ".txt", "/a/b/c.txt", true},
      {"a/b/", "b", "a", "", "a/b/", false},
      {"/", "", "/", "", "/", true},
      {"", "", ".", "", ".", false},
      {"file", "file", ".", "", "file", false},
      {".bashrc", ".bashrc", ".", "", ".bashrc", false},
      {"a.", "a.", ".", ".", "a.", false},
      {"a.b.c", "a.b.c", ".", ".c", "a.b.c", false},
      {"//a//b//", "b", "//a", "", "/a/b/", true},
      {"/a/./b/../../..", "..", "/a/./b/../..", "", "/", true},
      {"../x/../../y", "y", "../x/../..", "", "../../y", false},
      {"./", ".", ".", "", "./", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_basename(c.path), c.base) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(path_extname(c.path), c.ext) << c.path;
    EXPECT_EQ(path_normalize(c.path), c.normal) << c.path;
    EXPECT_EQ(path_is_absolute(c.path), c.absolute) << c.path;
  }
  // The suffix is stripped only when a name would remain: "/a/.txt" with ".txt" would leave
  // nothing, so it comes back whole.
  EXPECT_EQ(path_basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt");
  // Segments fold left to right: /a/b, then "../c" gives /a/c, the empty one is skipped, and "d/"
  // gives /a/c/d/ with its slash kept. Only empty segments give ".".
  EXPECT_EQ(path_join({"/a", "b", "../c", "", "d/"}), "/a/c/d/");
  EXPECT_EQ(path_join({"", ""}), ".");
  // The absolute "/b" discards "a" and the cwd before it, then "c/" and "../d" give /b/d. The cwd
  // is used only when no segment is absolute, and an empty list gives the cwd itself.
  EXPECT_EQ(path_resolve({"a", "/b", "c/", "../d"}, "/cwd"), "/b/d");
  EXPECT_EQ(path_resolve({"a", "b"}, "/cwd"), "/cwd/a/b");
  EXPECT_EQ(path_resolve({}, "/cwd"), "/cwd");
  EXPECT_EQ(path_resolve({"/"}, "/cwd"), "/");
}

// Each command hands its JSON args to the matching helper. The first call is made in the window
// labelled test::kGameLabel, the rest through ok.
TEST_F(PathApiTest, TheCommandsCarryTheHelpers) {
  EXPECT_EQ(
      ok_in(test::kGameLabel, "plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}),
      "b");
  EXPECT_EQ(ok("plugin:path|dirname", {{"path", "/a/b"}}), "/a");
  EXPECT_EQ(ok("plugin:path|extname", {{"path", "b.tar.gz"}}), ".gz");
  EXPECT_EQ(ok("plugin:path|is_absolute", {{"path", "a"}}), false);
  EXPECT_EQ(ok("plugin:path|join", {{"paths", {"a", "..", "b"}}}), "b");
  EXPECT_EQ(ok("plugin:path|normalize", {{"path", "/a//b/../c"}}), "/a/c");
  // resolve falls back on the process's own working folder, which varies, so only absoluteness is
  // checked.
  const Json resolved = ok("plugin:path|resolve", {{"paths", {"x"}}});
  EXPECT_TRUE(path_is_absolute(resolved.get<std::string>()));
  // A wrong element type inside the array is reported against the whole `paths` argument.
  EXPECT_EQ(error("plugin:path|join", {{"paths", {"a", 1}}}),
            "invalid args `paths` for command `plugin:path|join`: invalid type: integer `1`, "
            "expected a string");
}

// As the expected values show, each base folder lies under the test's temporary folder. The app's
// own folders append the app identifier, logs sit under the state folder, and fonts under
// data/fonts.
TEST_F(PathApiTest, NamedFoldersAreTheXdgFoldersOfThisUser) {
  const std::string root = temp.path().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"appData", root + "/data/ru.tolm.project"},
      {"appLocalData", root + "/data/ru.tolm.project"},
      {"appConfig", root + "/config/ru.tolm.project"},
      {"appCache", root + "/cache/ru.tolm.project"},
      {"appLog", root + "/state/ru.tolm.project/logs"},
      {"data", root + "/data"},
      {"localData", root + "/data"},
      {"config", root + "/config"},
      {"cache", root + "/cache"},
      {"font", root + "/data/fonts"},
      {"runtime", root + "/run"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", name}}), expected) << name;
  }
  // A relative path is normalized inside the folder: "a/../b" becomes b.
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "a/../b"}}),
            root + "/data/ru.tolm.project/b");
  EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "/etc"}}),
            "Путь /etc должен быть относительным");
  // Nothing climbs out of the folder, whatever way it is written.
  for (const std::string climb : {"../../../../etc/passwd", "..", "../", "a/../../b", "./.."}) {
    // Each spelling normalizes to a point above the folder: "a/../../b" becomes ../b, and "./.."
    // becomes "..".
    EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", climb}}),
              "Путь " + climb + " выходит за пределы папки appData");
  }
  // "..b" is a file name, not a parent step, so it stays inside.
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "a/..b"}}),
            root + "/data/ru.tolm.project/a/..b");
  EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "windows"}}),
            "Неизвестная папка: windows");
  {
    // Unsetting XDG_RUNTIME_DIR for this block leaves runtime with no fallback, so it is an error
    // rather than some other path.
    test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "runtime"}}),
              "Папка runtime не определена");
  }
  // These depend on the machine, so only absoluteness is checked.
  for (const std::string name : {"home", "temp", "resource", "executable"}) {
    const Json dir = ok("plugin:path|resolve_directory", {{"directory", name}});
    EXPECT_TRUE(path_is_absolute(dir.get<std::string>())) << name;
  }
}

// User folders come only from the desktop_parts.user_folders hook. The default hook answers none,
// so download fails first.
TEST_F(PathApiTest, TheUsersOwnFoldersComeFromTheDesktop) {
  EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "download"}}),
            "Папка download не определена");
  // The replaced hook is consulted on the next call. It answers download only, so video below
  // still fails.
  app->desktop_parts.user_folders =
      [](platform::UserFolder folder) -> std::optional<std::filesystem::path> {
    if (folder == platform::UserFolder::download) return "/home/u/Загрузки";
    return std::nullopt;
  };
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", "download"}, {"path", "a"}}),
            "/home/u/Загрузки/a");
  EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "video"}}),
            "Папка video не определена");
}

}  // namespace
}  // namespace tolm::shell
