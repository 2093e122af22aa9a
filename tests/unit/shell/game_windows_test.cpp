/*
 * Tests the game windows: turning a requested slug into a window label, classifying where a game
 * page may navigate, the open_game_window command that creates or brings forward the game-<slug>
 * window at the site's base, and the handlers kept in each new window's spec. The fixture puts
 * main on a page of kSite, so the base comes from main's current address unless a test changes or
 * breaks it. GameWindowHandlersTest then opens game-chess and clears main's evals and the trace,
 * so later checks see only what the handlers did.
 */
#include "shell/windows/game_windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

using base::Json;
using test::ShellTest;

// Origin main shows at setup, and so the app origin each game window created here keeps.
constexpr const char* kSite = "https://tolm.example";
// The single refusal text for any slug normalize_game_slug rejects; the command passes it on
// unchanged.
constexpr const char* kBadSlug = "Некорректный идентификатор игры";

class GameWindowsTest : public ShellTest {
 protected:
  GameWindowsTest() {
    manage_states();
    open_log();
    make_windows();
    main()->current_url = std::string(kSite) + "/news?id=1";
  }
  std::shared_ptr<test::FakeWindow> main() { return desktop.fake("main"); }
  Answer open(const std::string& slug, const std::string& caller = "main") {
    return open_game_window_command(*app, CallContext{caller}, OpenGameWindowArgs{slug});
  }
  // Counts game window creations in the fake desktop's trace, which records each window operation
  // as text.
  std::size_t game_windows_created() {
    const auto trace = desktop.trace();
    return std::ranges::count_if(
        trace, [](const std::string& e) { return e.starts_with("create game-"); });
  }
};

TEST(GameSlug, NormalizesAndRefusesWhatCannotBeALabel) {
  // 63 characters is the longest slug accepted; 64 is refused below.
  const std::string longest(63, 'a');
  // White space around is trimmed and letters are lowered; two characters at least, the first a
  // letter or digit, a trailing hyphen allowed.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {" Chess-2 ", "chess-2"},
      {"\xC2\xA0\t2048\n\xE3\x80\x80", "2048"},  // Unicode white space around
      {"ab", "ab"},
      {"0-", "0-"},
      {longest, longest},
  };
  for (const auto& [in, out] : accepted) {
    auto slug = normalize_game_slug(in);
    ASSERT_TRUE(slug) << in;
    EXPECT_EQ(*slug, out);
  }
  // Refused: empty, one character, too long, a leading hyphen, underscore, inner space, slash,
  // dot, a non-ASCII byte sequence, a percent escape, a control character and an embedded NUL
  // byte.
  const std::vector<std::string> refused = {
      "",
      "a",
      std::string(64, 'a'),
      "-ab",
      "a_b",
      "a b",
      "a/b",
      "a.b",
      "..",
      "caf\xC3\xA9",
      "a%2fb",
      "ab\n;x",
      std::string("a\0b", 3),
  };
  // Every refusal carries kBadSlug, whatever the reason.
  for (const auto& in : refused) {
    auto slug = normalize_game_slug(in);
    ASSERT_FALSE(slug) << in;
    EXPECT_EQ(slug.error(), kBadSlug);
  }
}

TEST(GameNavigationRules, ClassifiesByOriginPathAndScheme) {
  using enum GameNavigation;
  // stay only for the site's https origin (scheme and host in any case, port 443 explicit or not)
  // at game-host or below it; game-hostile shares the prefix but is not below, and the .. segment
  // leaves game-host, so both go to_main; http, another port or another host go to_browser; other
  // schemes and unparsable text are denied, while data, blob and about stay.
  const std::vector<std::pair<std::string, GameNavigation>> cases = {
      {"https://tolm.example/game-host", stay},
      {"https://tolm.example/game-host/", stay},
      {"https://tolm.example/game-host///", stay},
      {"https://tolm.example/game-host/chess/level?x=1#y", stay},
      {"HTTPS://TOLM.EXAMPLE:443/game-host/chess", stay},
      {"https://tolm.example/game-hostile", to_main},
      {"https://tolm.example/", to_main},
      {"https://tolm.example/game-host/../shop", to_main},
      {"http://tolm.example/game-host/chess", to_browser},
      {"https://tolm.example:8443/game-host/chess", to_browser},
      {"https://other.example/game-host/chess", to_browser},
      {"mailto:help@tolm.example", deny},
      {"file:///etc/passwd", deny},
      {"javascript:alert(1)", deny},
      {"not a url", deny},
      {"data:text/html,<p>x</p>", stay},
      {"blob:https://tolm.example/1234", stay},
      {"about:blank", stay},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(classify_game_navigation(url, kSite), expected) << url;
  }
  // With an http loopback site, http matches the site's own scheme, so the game path stays: the
  // scheme is compared with the site's, not fixed to https.
  EXPECT_EQ(classify_game_navigation("http://127.0.0.1:8080/game-host/x", "http://127.0.0.1:8080"),
            stay);
}

TEST_F(GameWindowsTest, OpensTheWindowOfTheNormalizedSlugAtTheSiteBase) {
  // A padded, capitalised slug opens game-chess-2 at the base plus /game-host/chess-2.
  auto answer = open(" Chess-2 ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  auto game = desktop.fake("game-chess-2");
  ASSERT_TRUE(game);
  const platform::WindowSpec& spec = game->spec_;
  EXPECT_EQ(spec.url, "https://tolm.example/game-host/chess-2");
  EXPECT_EQ(spec.title, "Tolm Project — игра");
  EXPECT_EQ(spec.inner_size, (platform::Size{1280, 800}));
  EXPECT_EQ(spec.min_inner_size, (platform::Size{640, 480}));
  ASSERT_TRUE(spec.background);
  EXPECT_EQ(spec.background->r, 0x0b);
  EXPECT_EQ(spec.background->g, 0x0d);
  EXPECT_EQ(spec.background->b, 0x11);
  EXPECT_EQ(spec.background->a, 0xff);
  EXPECT_TRUE(spec.visible);
  // The framework's page API, but not the shell's page globals.
  EXPECT_TRUE(spec.bridge);
  EXPECT_TRUE(spec.init_script.empty());
  // All four handlers are set; GameWindowHandlersTest calls them straight from the spec.
  EXPECT_TRUE(spec.on_navigation && spec.on_new_window && spec.on_page_load &&
              spec.on_title_changed);
  // The crash watch and the refresh of the new view.
  EXPECT_TRUE(traced("game-chess-2.notify_position_changed"));
  // The log line names the label and the full URL.
  EXPECT_TRUE(
      logged("[INFO] open_game_window: created game-chess-2 → "
             "https://tolm.example/game-host/chess-2"));
}

TEST_F(GameWindowsTest, ASecondCallBringsTheExistingWindowForward) {
  ASSERT_TRUE(open("chess"));
  auto game = desktop.fake("game-chess");
  game->minimized = true;
  game->visible = false;
  game->suspended = true;
  // Cleared so the trace below holds only the second call's steps.
  desktop.clear_trace();
  // Capital letters normalise to the same label, so no new window is made.
  ASSERT_TRUE(open("CHESS"));
  EXPECT_EQ(game_windows_created(), 0u);
  EXPECT_FALSE(game->minimized);
  EXPECT_TRUE(game->visible);
  EXPECT_TRUE(game->focused);
  EXPECT_FALSE(game->suspended);
  const auto trace = desktop.trace();
  const std::vector<std::string> order = {"game-chess.resume", "game-chess.show_webview",
                                          "game-chess.unminimize", "game-chess.show",
                                          "game-chess.focus"};
  // Each step is searched from where the previous one was found, so they must occur in this order,
  // other entries between them allowed.
  auto at = trace.begin();
  for (const auto& step : order) {
    at = std::find(at, trace.end(), step);
    ASSERT_NE(at, trace.end()) << step;
  }
  EXPECT_TRUE(logged("[INFO] open_game_window: focus existing game-chess"));
  // Failures of those steps are ignored.
  game->failing = {"show", "focus", "unminimize", "resume"};
  // Even with those operations failing, the call still succeeds.
  EXPECT_TRUE(open("chess"));
}

TEST_F(GameWindowsTest, RefusesCallersOtherThanMainAndBadSlugs) {
  // Only main may call: splash and another game window get the same refusal, and a slug with a dot
  // and slash is refused before any window is built.
  auto from_splash = open("chess", "splash");
  ASSERT_FALSE(from_splash);
  EXPECT_EQ(from_splash.error(), "Команда доступна только из главного окна");
  auto from_game = open("chess", "game-other");
  ASSERT_FALSE(from_game);
  EXPECT_EQ(from_game.error(), "Команда доступна только из главного окна");
  auto bad = open("../main");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kBadSlug);
  EXPECT_EQ(game_windows_created(), 0u);
}

TEST_F(GameWindowsTest, TheBaseIsTheOriginMainShowsElseTheConfiguredSite) {
  // The base is the origin only: path and query are dropped, the port kept.
  main()->current_url = "http://127.0.0.1:8080/some/page?x=1";
  EXPECT_EQ(site_base_url(*app), "http://127.0.0.1:8080");

  // Main's address cannot be read: TOLM_APP_URL, read now.
  main()->failing = {"url"};
  {
    // The variable is consulted here only because reading main's url fails.
    test::ScopedEnv url("TOLM_APP_URL", "https://play.example:8443/start");
    EXPECT_EQ(site_base_url(*app), "https://play.example:8443");
  }
  {
    // An unparsable value gives an error prefixed with the variable name, and open_game_window
    // returns that same error.
    test::ScopedEnv url("TOLM_APP_URL", "::not a url");
    auto base = site_base_url(*app);
    ASSERT_FALSE(base);
    EXPECT_TRUE(base.error().starts_with("TOLM_APP_URL: ")) << base.error();
    auto answer = open("chess");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), base.error());
  }
  // Unset: the built-in origin.
  EXPECT_EQ(site_base_url(*app), base::url_origin(app->context->config.site_origin).value());
}

TEST_F(GameWindowsTest, AMainOnAPageWithoutOriginGivesAGameUrlError) {
  // The address is read, so there is no fallback; about:blank has no origin and building the game
  // URL fails with its own prefix.
  main()->current_url = "about:blank";
  auto answer = open("chess");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("URL игры: ")) << answer.error();
}

TEST_F(GameWindowsTest, AWindowThatCannotBeBuiltIsReported) {
  // failing_windows makes creating that label fail; the error wraps the desktop's text.
  desktop.failing_windows = {"game-chess"};
  auto answer = open("chess");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Не удалось открыть окно игры: cannot create game-chess");
}

TEST_F(GameWindowsTest, TheBridgeRunsTheCommandAsATaskForMainOnly) {
  // Through the bridge the command answers later, so the test waits; Tetris becomes the label
  // game-tetris.
  auto ok = desktop.invoke("main", std::string(kSite) + "/", "open_game_window",
                           Json({{"slug", "Tetris"}}));
  ASSERT_TRUE(ok->wait());
  EXPECT_TRUE(ok->ok()) << ok->error();
  EXPECT_TRUE(desktop.fake("game-tetris"));
  auto refused = desktop.invoke("splash", "tolm://localhost/index.html", "open_game_window",
                                Json({{"slug", "snake"}}));
  ASSERT_TRUE(refused->wait());
  EXPECT_EQ(refused->error(), "Команда доступна только из главного окна");
}

// Every test here starts with game-chess open from main on kSite.
class GameWindowHandlersTest : public GameWindowsTest {
 protected:
  GameWindowHandlersTest() {
    EXPECT_TRUE(open("chess"));
    game = desktop.fake("game-chess");
    main()->evals.clear();
    desktop.clear_trace();
  }
  // A navigation the game's own page asked for, on the user's click.
  bool navigate(const std::string& url) {
    // A shown_document starter with the click set: the game's own page asking.
    return game->spec_.on_navigation({url, platform::Starter::shown_document, true});
  }
  std::shared_ptr<test::FakeWindow> game;
};

TEST_F(GameWindowHandlersTest, GamePagesStaySitePagesGoToMainOthersToTheBrowser) {
  // true lets the game view navigate: paths under game-host and about:blank stay, and nothing
  // opens elsewhere.
  EXPECT_TRUE(navigate("https://tolm.example/game-host/chess/2"));
  EXPECT_TRUE(navigate("about:blank"));
  EXPECT_TRUE(desktop.opened.empty());
  EXPECT_TRUE(main()->evals.empty());

  // A site page outside game-host is refused in the game and handed to main: main is shown, gets
  // the tolm:shell-wake event and then the assign, in that order.
  EXPECT_FALSE(navigate("https://tolm.example/game-hostile"));
  EXPECT_TRUE(main()->visible);
  EXPECT_EQ(main()->evals,
            (std::vector<std::string>{"window.dispatchEvent(new Event('tolm:shell-wake'));",
                                      "window.location.assign(\"https://tolm.example/"
                                      "game-hostile\")"}));
  EXPECT_TRUE(logged("[INFO] game window link → main: https://tolm.example/game-hostile"));

  // Another origin goes to the browser with the URL unchanged, quotes included.
  EXPECT_FALSE(navigate("https://pay.example/checkout?a=\"b\""));
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://pay.example/checkout?a=\"b\""}));

  // A denied scheme is only logged, along with the game's app origin.
  EXPECT_FALSE(navigate("mailto:help@tolm.example"));
  EXPECT_TRUE(
      logged("[WARN] game window navigation denied: mailto:help@tolm.example "
             "(app_origin=https://tolm.example)"));
  EXPECT_EQ(desktop.opened.size(), 1u);

  // A browser that cannot be started changes nothing.
  desktop.open_failure = "no handler";
  // Still false, so the game view does not navigate either.
  EXPECT_FALSE(navigate("https://other.example/"));
}

TEST_F(GameWindowHandlersTest, NewWindowsGoToMainOrTheBrowserOrNowhere) {
  // A new window on the site, asked by the game's page, loads in main.
  game->spec_.on_new_window({"https://tolm.example/shop", platform::Starter::shown_document});
  EXPECT_EQ(main()->evals.back(), "window.location.assign(\"https://tolm.example/shop\")");
  // ftp and javascript never open; the other-origin URL only on the clicked round.
  for (const bool by_user : {false, true}) {
    for (const char* url :
         {"https://other.example/a", "ftp://other.example/a", "javascript:alert(1)"}) {
      game->spec_.on_new_window({url, platform::Starter::other_document, by_user});
    }
  }
  // Other sites only on the user's click.
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://other.example/a"}));
  EXPECT_TRUE(
      logged("[WARN] game-chess: https://other.example/a не открыт в браузере: без "
             "действия пользователя"));
  // A navigation elsewhere: the game's own page may; a frame, on the click only.
  EXPECT_FALSE(
      game->spec_.on_navigation({"https://pay.example/", platform::Starter::other_document}));
  // Without a click, a frame's navigation to another site opens nothing.
  EXPECT_EQ(desktop.opened.size(), 1u);
  EXPECT_FALSE(
      game->spec_.on_navigation({"https://pay.example/", platform::Starter::shown_document}));
  // From the game's own page it opens in the browser without a click.
  EXPECT_EQ(desktop.opened.size(), 2u);
  // No handler ever creates a game window.
  EXPECT_EQ(game_windows_created(), 0u);
}

// A frame of another origin inside the game (or a request that names no
// starter) hands main nothing: neither by a navigation nor by a new window;
// the user's own click opens a new window's page in the browser.
TEST_F(GameWindowHandlersTest, OnlyTheGamesOwnPageHandsMainAPage) {
  for (const auto starter : {platform::Starter::other_document, platform::Starter::unnamed}) {
    // Site pages outside game-host, asked by a frame or an unnamed starter, are refused with or
    // without a click and nothing reaches main.
    EXPECT_FALSE(game->spec_.on_navigation({"https://tolm.example/account", starter}));
    EXPECT_FALSE(game->spec_.on_navigation({"https://tolm.example/pay", starter, true}));
    game->spec_.on_new_window({"https://tolm.example/shop", starter});
  }
  EXPECT_TRUE(main()->evals.empty());
  EXPECT_FALSE(main()->visible);
  EXPECT_TRUE(desktop.opened.empty());
  EXPECT_TRUE(
      logged("[WARN] game window: https://tolm.example/account просил не документ игры, в main "
             "не передан"));
  // A clicked new window from a frame goes to the browser, even for a URL on the site.
  game->spec_.on_new_window({"https://tolm.example/shop", platform::Starter::other_document, true});
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://tolm.example/shop"}));
  EXPECT_TRUE(main()->evals.empty());
}

TEST_F(GameWindowHandlersTest, TheOriginIsFixedAtCreation) {
  // Main moves to another origin after the game was created.
  main()->current_url = "https://moved.example/";
  EXPECT_TRUE(navigate("https://tolm.example/game-host/chess"));
  // The moved origin's game-host path is another site to this game, so it goes to the browser.
  EXPECT_FALSE(navigate("https://moved.example/game-host/chess"));
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://moved.example/game-host/chess"}));
}

TEST_F(GameWindowHandlersTest, TheTitleFollowsThePageAndLoadsAreLogged) {
  game->spec_.on_title_changed("Шахматы");
  EXPECT_EQ(game->spec_.title, "Шахматы");
  // An empty title is applied as it is.
  game->spec_.on_title_changed("");
  EXPECT_EQ(game->spec_.title, "");
  game->spec_.on_page_load(platform::PageLoad::started, "https://tolm.example/game-host/chess");
  game->spec_.on_page_load(platform::PageLoad::finished, "https://tolm.example/game-host/chess");
  EXPECT_TRUE(logged("[INFO] game window page load started: https://tolm.example/game-host/chess"));
  EXPECT_TRUE(
      logged("[INFO] game window page load finished: https://tolm.example/game-host/chess"));
  // A window closed in the meantime is no error.
  ASSERT_TRUE(game->destroy());
  game->spec_.on_title_changed("late");
}

}  // namespace
}  // namespace tolm::shell
