/*
 * Checks the command authority in the packaged app context. It covers the size and order of the
 * resolved grant table, how keys spread over modules, the order of grants within one key, and the
 * app's own manifest. It also checks whether admits() lets a given window label, webview label and
 * caller page call a command key. Small authorities built from inline JSON show that a deny
 * permission removes a grant, that webview patterns admit as window patterns do, and that broken
 * permission data is refused with a descriptive error. check_command turns a refusal into a fixed
 * ACL error text.
 */
#include "appconfig/command_authority.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "appconfig/app_context.hpp"
#include "base/json.hpp"

namespace tolm::appconfig {
namespace {

const AppContext& context() {
  // Built once on first call and shared by every test in this file.
  static const AppContext built = [] {
    auto c = build_app_context(AssetSet::packaged());
    if (!c) ADD_FAILURE() << c.error();
    return std::move(*c);
  }();
  return built;
}

const CommandAuthority& authority() {
  return context().authority;
}

// The configured site domain ("https://" + domain is the built-in origin).
std::string site() {
  return context().config.site_origin.substr(std::string("https://").size());
}

// "{site}" in a case text stands for the configured domain.
std::string with_site(std::string_view text) {
  std::string out(text);
  // Each pass replaces the first remaining placeholder; 6 is the length of "{site}".
  for (auto at = out.find("{site}"); at != std::string::npos; at = out.find("{site}")) {
    out.replace(at, 6, site());
  }
  return out;
}

// Listed in the same order as the own manifest's permissions, which
// OwnManifestHasOnePermissionPerCommand compares index by index. The 25 entries match the "own"
// module count.
const char* const kOwnCommands[] = {"app_get_autostart",
                                    "app_set_autostart",
                                    "client_log",
                                    "hide_splash",
                                    "launcher_check_files",
                                    "launcher_create_launch_envelope",
                                    "launcher_get_identity",
                                    "launcher_get_settings",
                                    "launcher_get_state",
                                    "launcher_open_log_dir",
                                    "launcher_pick_game_dir",
                                    "launcher_play",
                                    "launcher_save_settings",
                                    "launcher_set_game_dir",
                                    "launcher_set_paused",
                                    "notify",
                                    "open_external_form",
                                    "open_external_url",
                                    "open_game_window",
                                    "reload_main",
                                    "shell_dismiss_update",
                                    "shell_get_pending_update",
                                    "shell_install_update",
                                    "shell_is_foreground",
                                    "show_splash"};

TEST(CommandAuthority, ResolvesToTheCountsOfThePermissions) {
  const auto& table = authority().allowed();
  // Each grant pairs one capability with one page rule: one local grant plus four remote patterns,
  // so five per capability. Keys in both the shell and the game capability get ten grants. 92 such
  // keys and 51 single-capability keys give 92*10 + 51*5 = 920 + 255 = 1175 grants.
  EXPECT_EQ(table.size(), 143u);
  std::size_t ten = 0, five = 0, total = 0;
  for (const auto& [key, grants] : table) {
    total += grants.size();
    if (grants.size() == 10) ++ten;
    if (grants.size() == 5) ++five;
  }
  EXPECT_EQ(ten, 92u);
  EXPECT_EQ(five, 51u);
  EXPECT_EQ(total, 1175u);
  // The packaged permissions contain no deny entries, so nothing is removed.
  EXPECT_TRUE(authority().denied().empty());
  // Ascending byte order of the keys.
  std::vector<std::string> keys;
  for (const auto& [key, grants] : table) keys.push_back(key);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
}

TEST(CommandAuthority, CountsCommandsPerModule) {
  std::map<std::string, int> per_module;
  for (const auto& [key, grants] : authority().allowed()) {
    const bool game = std::ranges::any_of(
        grants, [](const CommandGrant& g) { return g.windows.front().text() == "game-*"; });
    // "plugin:window|title" gives module "window", the text between the 7-character "plugin:"
    // prefix and the '|'. Keys without the prefix are the app's own commands.
    std::string module = key.starts_with("plugin:") ? key.substr(7, key.find('|') - 7) : "own";
    per_module[module] += 1;
    if (game) per_module[module + "/game"] += 1;
  }
  // The own, dialog, notification, process and updater modules have no "/game" entry, so game
  // windows can call none of their keys. The plain module counts add up to the 143 keys, and the
  // "/game" counts add up to the 92 ten-grant keys.
  const std::map<std::string, int> expected = {
      {"own", 25},           {"app", 8},     {"app/game", 8},     {"event", 4},
      {"event/game", 4},     {"image", 5},   {"image/game", 5},   {"menu", 22},
      {"menu/game", 22},     {"path", 8},    {"path/game", 8},    {"resources", 1},
      {"resources/game", 1}, {"tray", 12},   {"tray/game", 12},   {"webview", 4},
      {"webview/game", 4},   {"window", 28}, {"window/game", 28}, {"dialog", 3},
      {"notification", 17},  {"process", 2}, {"updater", 4}};
  EXPECT_EQ(per_module, expected);
}

TEST(CommandAuthority, GrantsComeLocalFirstThenTheFourPatterns) {
  const auto& grants = authority().allowed().at("plugin:window|title");
  ASSERT_EQ(grants.size(), 10u);
  const std::vector<std::string> remote = {with_site("https://{site}"),
                                           with_site("https://*.{site}"), "http://localhost:*",
                                           "http://127.0.0.1:*"};
  // Grants for a key come in blocks of five per capability. Indexes 0 and 5 are local. Indexes 1
  // to 4 and 6 to 9 follow the remote pattern order above.
  for (std::size_t cap = 0; cap < 2; ++cap) {
    EXPECT_FALSE(grants[cap * 5].remote) << "local first";
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(grants[cap * 5 + 1 + i].remote);
      EXPECT_EQ(grants[cap * 5 + 1 + i].remote->text(), remote[i]);
    }
  }
  // The first capability covers both shell windows; the second covers the game windows.
  EXPECT_EQ(grants[0].windows.size(), 2u);
  EXPECT_EQ(grants[0].windows[0].text(), "main");
  EXPECT_EQ(grants[0].windows[1].text(), "splash");
  EXPECT_EQ(grants[5].windows[0].text(), "game-*");
}

TEST(CommandAuthority, OwnManifestHasOnePermissionPerCommand) {
  const auto& manifests = authority().manifests();
  ASSERT_EQ(manifests.size(), 17u);  // ours and the framework's 16
  const auto& own = manifests.front();
  // The app's own manifest comes first, ahead of the framework manifests.
  EXPECT_EQ(own.key, "__app-acl__");
  ASSERT_EQ(own.permissions.size(), std::size(kOwnCommands));
  for (std::size_t i = 0; i < own.permissions.size(); ++i) {
    std::string id = std::string("allow-") + kOwnCommands[i];
    // Identifiers use dashes, so "launcher_play" becomes "allow-launcher-play".
    std::ranges::replace(id, '_', '-');
    EXPECT_EQ(own.permissions[i].identifier, id);
    EXPECT_EQ(own.permissions[i].allow, std::vector<std::string>{kOwnCommands[i]});
    EXPECT_TRUE(own.permissions[i].deny.empty());
  }
  std::vector<std::string> keys;
  for (std::size_t i = 1; i < manifests.size(); ++i) keys.push_back(manifests[i].key);
  // The framework manifests follow in ascending key order.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                      "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                      "dialog", "notification", "process", "store", "updater"}));
}

// One admission case. The window label is also passed as the webview label. The page is "local" or
// a URL with "{site}" still to be substituted.
struct CallCase {
  const char* window;
  const char* page;  // "local" for the packaged pages
  const char* key;
  bool expected;
};

TEST(CommandAuthority, AdmitsByWindowOriginAndCommand) {
  const CallCase cases[] = {
      // The site, its subdomains and loopback in the shell windows: everything ours.
      {"main", "https://{site}/", "launcher_play", true},
      {"main", "https://{site}", "launcher_play", true},
      {"main", "https://{site}:443/x", "launcher_play", true},
      {"main", "https://{site}/game-host/abc?x=1#top", "shell_install_update", true},
      {"main", "https://a.{site}/", "launcher_play", true},
      {"main", "https://a.b.{site}/x", "launcher_create_launch_envelope", true},
      {"main", "http://localhost:5173/", "launcher_play", true},
      {"main", "http://localhost/", "launcher_play", true},
      {"main", "http://127.0.0.1/", "launcher_play", true},
      {"main", "http://127.0.0.1:7100/page", "reload_main", true},
      {"splash", "https://{site}/", "hide_splash", true},
      {"main", "https://{site}/", "plugin:updater|install", true},
      {"main", "https://{site}/", "plugin:dialog|open", true},
      {"main", "https://{site}/", "plugin:window|internal_toggle_maximize", true},
      // The packaged splash page is local.
      {"splash", "local", "reload_main", true},
      {"splash", "local", "plugin:updater|install", true},
      {"main", "local", "launcher_play", true},
      // Wrong scheme, port, host or look-alike domains.
      {"main", "http://{site}/", "launcher_play", false},
      {"main", "https://{site}:8443/", "launcher_play", false},
      {"main", "http://a.{site}/", "launcher_play", false},
      {"main", "https://{site}.evil.org/", "launcher_play", false},
      {"main", "https://evil-{site}/", "launcher_play", false},
      {"main", "https://evil{site}/", "launcher_play", false},
      {"main", "https://{site}@evil.org/", "launcher_play", false},
      {"main", "https://evil.org/?next=https://{site}/", "launcher_play", false},
      {"main", "https://localhost/", "launcher_play", false},
      {"main", "https://127.0.0.1/", "launcher_play", false},
      {"main", "http://127.0.0.2/", "shell_is_foreground", false},
      {"main", "http://[::1]/", "launcher_play", false},
      {"main", "https://other.org/", "launcher_play", false},
      {"main", "file:///tmp/x.html", "launcher_play", false},
      {"main", "about:blank", "launcher_play", false},
      {"main", "tolm://evil/index.html", "launcher_play", false},
      {"main", "", "launcher_play", false},
      // Game windows: core queries only.
      {"game-x", "https://{site}/game-host/x", "plugin:window|title", true},
      {"game-abc", "local", "plugin:app|version", true},
      {"game-", "http://localhost:3000/", "plugin:event|listen", true},
      {"game-x", "https://{site}/game-host/x", "launcher_play", false},
      {"game-x", "https://{site}/game-host/x", "reload_main", false},
      {"game-x", "https://{site}/game-host/x", "plugin:dialog|open", false},
      {"game-x", "https://{site}/game-host/x", "plugin:updater|install", false},
      {"game-x", "https://{site}/game-host/x", "plugin:process|exit", false},
      {"game-x", "https://other.org/", "plugin:window|title", false},
      // Labels that are not ours, or not exactly ours.
      {"Game-x", "https://{site}/", "plugin:window|title", false},
      {"game", "https://{site}/", "plugin:window|title", false},
      {"Main", "https://{site}/", "launcher_play", false},
      {"main ", "https://{site}/", "launcher_play", false},
      {"other", "local", "plugin:window|title", false},
      {"", "local", "launcher_play", false},
      // Store and start at logon: present as pages' members, never callable.
      {"main", "https://{site}/", "plugin:store|get", false},
      {"main", "local", "plugin:store|set", false},
      {"main", "https://{site}/", "plugin:autostart|enable", false},
      {"splash", "local", "plugin:autostart|is_enabled", false},
      // Unknown or mistyped keys.
      {"main", "https://{site}/", "Notify", false},
      {"main", "https://{site}/", "notify ", false},
      {"main", "https://{site}/", "plugin:window|set_title", false},
      {"main", "https://{site}/", "core:window|title", false},
      {"main", "https://{site}/", "", false},
  };
  for (const auto& c : cases) {
    const std::string page = with_site(c.page);
    // "local" becomes the packaged page URL with the local flag set; any other page is passed with
    // local false.
    const CallerContext caller = page == "local"
                                     ? CallerContext{true, "tolm://localhost/index.html"}
                                     : CallerContext{false, page};
    // The window label is given as both the window and the webview label.
    EXPECT_EQ(authority().admits(c.key, c.window, c.window, caller), c.expected)
        << c.window << " | " << page << " | " << c.key;
  }
}

TEST(CommandAuthority, EveryOwnCommandIsForTheShellWindowsOnly) {
  for (const char* command : kOwnCommands) {
    for (const char* window : {"main", "splash"}) {
      // A local caller with an empty URL is admitted, so for local grants the flag, not the URL,
      // decides.
      EXPECT_TRUE(authority().admits(command, window, window, {true, ""})) << command;
      EXPECT_TRUE(
          authority().admits(command, window, window, {false, with_site("https://{site}/")}));
    }
    // Game windows are refused every own command, from the packaged page and from the site alike.
    EXPECT_FALSE(authority().admits(command, "game-x", "game-x", {true, ""})) << command;
    EXPECT_FALSE(
        authority().admits(command, "game-x", "game-x", {false, with_site("https://{site}/")}));
  }
}

TEST(CommandAuthority, CallerContextOfPackagedAndRemotePages) {
  EXPECT_TRUE(caller_context_of("tolm://localhost/index.html").local);
  EXPECT_TRUE(caller_context_of("tolm://localhost/").local);
  EXPECT_FALSE(caller_context_of("tolm://localhost:8080/index.html").local);
  EXPECT_FALSE(caller_context_of("tolm://evil/index.html").local);
  EXPECT_FALSE(caller_context_of("http://localhost/index.html").local);
  EXPECT_FALSE(caller_context_of("").local);
  const auto remote = caller_context_of("https://x.org/p");
  EXPECT_FALSE(remote.local);
  EXPECT_EQ(remote.url, "https://x.org/p");
}

TEST(CommandAuthority, CheckCommandRefusesWithTheAclText) {
  const std::string site_page = with_site("https://{site}/");
  EXPECT_TRUE(check_command(authority(), "launcher_play", "main", site_page, true));
  EXPECT_TRUE(
      check_command(authority(), "reload_main", "splash", "tolm://localhost/index.html", true));

  const auto game = check_command(authority(), "launcher_play", "game-x", site_page, true);
  ASSERT_FALSE(game);
  // The refusal text names only the command key, whatever the reason for the refusal.
  EXPECT_EQ(game.error(), "Command launcher_play not allowed by ACL");

  const auto foreign = check_command(authority(), "notify", "main", "https://evil.org/", true);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Command notify not allowed by ACL");

  // A frame inside an admitted page is refused whatever the page's origin.
  const auto frame = check_command(authority(), "launcher_play", "main", site_page, false);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "Command launcher_play not allowed by ACL");
  // The packaged local page is refused in the same way when the last argument is false.
  const auto local_frame =
      check_command(authority(), "reload_main", "splash", "tolm://localhost/index.html", false);
  EXPECT_FALSE(local_frame);
}

TEST(CommandAuthority, CoversOnlyKeysOfTheTable) {
  // covers is true only for keys in the allowed table. Store keys are defined by a manifest but
  // have no grant, so they are not covered.
  EXPECT_TRUE(authority().covers("notify"));
  EXPECT_TRUE(authority().covers("plugin:window|title"));
  EXPECT_FALSE(authority().covers("Notify"));
  EXPECT_FALSE(authority().covers("plugin:store|get"));
}

TEST(CommandAuthority, NamesTheKeysOfEveryManifestGrantedOrNot) {
  for (const char* key :
       {"notify", "plugin:window|title", "plugin:store|get", "plugin:autostart|enable"}) {
    // names is wider than covers: any key that any manifest defines counts, granted or not. A
    // misspelled key, or one without the "plugin:" prefix, is not named.
    EXPECT_TRUE(authority().names(key)) << key;
  }
  for (const char* key : {"Notify", "plugin:window|set_title", "plugin:store|load", "store|get"}) {
    EXPECT_FALSE(authority().names(key)) << key;
  }
}

TEST(CommandAuthority, DenialsWinOverGrants) {
  auto framework = framework_manifests_from_json(
      base::Json::parse(R"({"core:window": {"default": ["title", "theme"]}})"));
  ASSERT_TRUE(framework) << framework.error();
  auto caps = capabilities_from_json(base::Json::parse(R"([
    {"identifier": "a", "windows": ["main"], "local": true, "remote": [],
     "permissions": ["core:window:default", "core:window:deny-theme"]}])"));
  ASSERT_TRUE(caps) << caps.error();
  auto built = CommandAuthority::build(std::move(*framework), std::move(*caps));
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->admits("plugin:window|title", "main", "main", {true, ""}));
  EXPECT_FALSE(built->admits("plugin:window|theme", "main", "main", {true, ""}));
  EXPECT_EQ(built->denied().size(), 1u);
}

TEST(CommandAuthority, WebviewPatternsAdmitToo) {
  auto framework = framework_manifests_from_json(
      base::Json::parse(R"({"core:window": {"default": ["title"]}})"));
  auto caps = capabilities_from_json(base::Json::parse(R"([
    {"identifier": "a", "windows": ["main"], "webviews": ["inner-*"], "local": false,
     "remote": ["https://site.com"], "permissions": ["core:window:default"]}])"));
  ASSERT_TRUE(framework && caps);
  auto built = CommandAuthority::build(std::move(*framework), std::move(*caps));
  ASSERT_TRUE(built) << built.error();
  const CallerContext site{false, "https://site.com/"};
  // Window "other" with webview "inner-1" passes by the webview pattern. Window "main" with
  // webview "x" passes by the window pattern. "other" with "x" matches neither.
  EXPECT_TRUE(built->admits("plugin:window|title", "other", "inner-1", site));
  EXPECT_TRUE(built->admits("plugin:window|title", "main", "x", site));
  EXPECT_FALSE(built->admits("plugin:window|title", "other", "x", site));
  // No local grant in this capability.
  EXPECT_FALSE(built->admits("plugin:window|title", "main", "main", {true, ""}));
}

TEST(CommandAuthority, RefusesBrokenPermissionData) {
  struct Case {
    const char* framework;
    const char* capabilities;
    const char* error_part;
  };
  // The cases are, in order: a permission its manifest lacks, a manifest absent from the data, a
  // default_sets entry naming a missing manifest, two manifests whose default sets include each
  // other (reported as too deep nesting), and two capabilities sharing an identifier.
  const Case cases[] = {
      {R"({"dialog": {"default": ["open"]}})",
       R"([{"identifier": "a", "windows": ["main"], "local": true, "remote": [],
            "permissions": ["dialog:allow-save"]}])",
       "неизвестное разрешение dialog:allow-save"},
      {R"({"dialog": {"default": ["open"]}})",
       R"([{"identifier": "a", "windows": ["main"], "local": true, "remote": [],
            "permissions": ["fs:default"]}])",
       "неизвестный набор fs:default"},
      {R"({"core": {"default_sets": ["core:missing"]}})",
       R"([{"identifier": "a", "windows": ["main"], "local": true, "remote": [],
            "permissions": ["core:default"]}])",
       "неизвестный набор core:missing:default"},
      {R"({"a": {"default_sets": ["b"]}, "b": {"default_sets": ["a"]}})",
       R"([{"identifier": "x", "windows": ["main"], "local": true, "remote": [],
            "permissions": ["a:default"]}])",
       "слишком глубокая вложенность"},
      {R"({"dialog": {"default": ["open"]}})",
       R"([{"identifier": "a", "windows": ["main"], "local": true, "remote": [],
            "permissions": ["dialog:default"]},
           {"identifier": "a", "windows": ["x"], "local": true, "remote": [],
            "permissions": ["dialog:default"]}])",
       "возможность a повторяется"},
  };
  for (const auto& c : cases) {
    auto framework = framework_manifests_from_json(base::Json::parse(c.framework));
    auto caps = capabilities_from_json(base::Json::parse(c.capabilities));
    // Both inputs must parse here, so each error has to come from build, which resolves sets
    // across manifests.
    ASSERT_TRUE(framework) << framework.error();
    ASSERT_TRUE(caps) << caps.error();
    auto built = CommandAuthority::build(std::move(*framework), std::move(*caps));
    ASSERT_FALSE(built) << c.error_part;
    // The expected text only has to appear somewhere in the error, since the full message may
    // carry more context.
    EXPECT_NE(built.error().find(c.error_part), std::string::npos) << built.error();
  }
}

}  // namespace
}  // namespace tolm::appconfig
