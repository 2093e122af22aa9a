/*
 * Exercises what happens to links that leave the app: the open_external_url and open_external_form
 * commands, the self-posting page a form becomes, and the handlers that decide whether a new
 * window or navigation asked of main stays in main, goes to the system browser or is refused. Each
 * test works on the shared app built by the fixture and reads the results from the fake desktop
 * (its opened list and open_failure switch), from main's recorded evals, from the log and from the
 * form files left in work_dir. A form page is written to disk before the browser is asked, so
 * forms() shows what a call produced.
 */
#include "shell/windows/external_links.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "shell_fixture.hpp"

namespace tolm::shell {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::ShellTest;

// The one refusal text both commands give for any address that is not an http or https link; the
// tests compare it exactly, so it must match the commands' text byte for byte.
constexpr const char* kOnlyWeb = "Разрешены только http/https ссылки";

// Fixed start of every form page, ending inside the action attribute's opening quote; the escaped
// URL, then the closing quote and bracket, follow it.
constexpr const char* kPageHead =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Redirect…</title></head><body>"
    "<form id=\"f\" method=\"POST\" action=\"";
// Fixed end after the hidden inputs: a noscript submit button, then a script that submits form f
// at once, so the page posts itself on load even with no fields.
constexpr const char* kPageTail =
    "<noscript><button type=\"submit\">Continue</button></noscript></form>"
    "<script>document.getElementById('f').submit();</script></body></html>";

class ExternalLinksTest : public ShellTest {
 protected:
  // Prepares the app for every test: managed states, the log that logged() later reads, and the
  // windows the handlers act on.
  ExternalLinksTest() {
    manage_states();
    open_log();
    make_windows();
  }
  // Cache folder under the temp dir where form pages are written; one test puts a plain file at
  // this path so the folder cannot be made.
  fs::path work_dir() { return temp.path() / "cache/ru.tolm.project/tolmgve"; }
  std::vector<fs::path> forms() {
    std::vector<fs::path> found;
    // The error_code overload leaves the iterator at its end when the folder does not exist yet,
    // so a missing folder gives an empty list and no exception.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(work_dir(), ignored)) {
      found.push_back(entry.path());
    }
    return found;
  }
  // Calls the command directly as the main window, without the bridge;
  // TheBridgeReachesBothCommands covers the bridge path.
  Answer open_url(const std::string& url) {
    return open_external_url_command(*app, CallContext{"main"}, OpenExternalUrlArgs{url});
  }
  // Same direct call for the form command; data maps each field name to its value.
  Answer open_form(const std::string& url, std::map<std::string, std::string> data) {
    return open_external_form_command(*app, CallContext{"main"},
                                      OpenExternalFormArgs{url, std::move(data)});
  }
};

TEST(ExternalFormPage, IsWrittenByteForByte) {
  // Compares the whole page: & in the URL becomes &amp;, and in a field name or value & < " > '
  // become &amp; &lt; &quot; &gt; &#39;, each field being one hidden input followed by a newline.
  EXPECT_EQ(
      external_form_page("https://pay.example/go?a=1&b=2", {{"a&b", "<\"x\">'"}}),
      std::string(kPageHead) + "https://pay.example/go?a=1&amp;b=2\">" +
          "<input type=\"hidden\" name=\"a&amp;b\" value=\"&lt;&quot;x&quot;&gt;&#39;\" />\n" +
          kPageTail);
  // Without fields the form still submits itself.
  EXPECT_EQ(external_form_page("https://pay.example/", {}),
            std::string(kPageHead) + "https://pay.example/\">" + kPageTail);
  // A value cannot end the attribute, the element or the script.
  const std::string page =
      external_form_page("https://pay.example/\"><script>x()</script>", {{"v", "</form><b>"}});
  // Because quotes and brackets are escaped, neither the script tag put into the URL nor the
  // closing form tag put into the value appears as written.
  EXPECT_EQ(page.find("<script>x()"), std::string::npos);
  EXPECT_EQ(page.find("</form><b>"), std::string::npos);
}

TEST_F(ExternalLinksTest, OpensOnlyHttpAndHttpsLinksTrimmed) {
  // White space around the link, the trailing multibyte sequence and the newline included, is
  // trimmed before the check, and the browser gets the trimmed URL; success answers JSON null.
  auto answer = open_url(" \t https://pay.example/x?y=1\xE2\x80\x83\n");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  ASSERT_TRUE(open_url("http://127.0.0.1:8080/"));
  EXPECT_EQ(desktop.opened,
            (std::vector<std::string>{"https://pay.example/x?y=1", "http://127.0.0.1:8080/"}));
  // The scheme check is case-sensitive: HTTPS in capitals is refused like ftp, javascript, file, a
  // relative path, the empty string and mailto, each with kOnlyWeb.
  for (const std::string url : {"HTTPS://pay.example/", "ftp://pay.example/", "javascript:alert(1)",
                                "file:///etc/passwd", "/relative", "", "mailto:a@b"}) {
    auto refused = open_url(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), kOnlyWeb);
  }
  // Still just the two links from above: no refused address reached the desktop.
  EXPECT_EQ(desktop.opened.size(), 2u);
}

TEST_F(ExternalLinksTest, ABrowserThatCannotStartIsReported) {
  // Makes the fake desktop fail to open; the command puts the failure text after a fixed prefix.
  desktop.open_failure = "no default handler";
  auto answer = open_url("https://pay.example/");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Не удалось открыть в браузере: no default handler");
}

TEST_F(ExternalLinksTest, AFormBecomesAPrivatePageThatIsOpened) {
  // The URL is trimmed here too, before it goes into the page.
  auto answer = open_form("  https://pay.example/checkout ", {{"amount", "100"}});
  ASSERT_TRUE(answer) << answer.error();
  const auto files = forms();
  ASSERT_EQ(files.size(), 1u);
  const fs::path page = files[0];
  // The file name is tolm-external-form-, the process id, the current time in milliseconds from
  // the test clock, then six letters or digits and .html.
  const std::string millis = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count());
  EXPECT_TRUE(std::regex_match(page.filename().string(),
                               std::regex("tolm-external-form-" + std::to_string(::getpid()) + "-" +
                                          millis + "-[A-Za-z0-9]{6}\\.html")))
      << page;
  // The file holds exactly what external_form_page builds for the trimmed URL and the same fields.
  EXPECT_EQ(test::read_file(page),
            external_form_page("https://pay.example/checkout", {{"amount", "100"}}));
  struct stat info {};
  ASSERT_EQ(::stat(page.c_str(), &info), 0);
  // The page is readable and writable by its owner only (0600), and the folder is 0700.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(work_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The browser is handed the local file's path, not the remote URL.
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{page.string()}));

  // A second form in the same millisecond gets a page of its own.
  ASSERT_TRUE(open_form("https://pay.example/checkout", {}));
  // Same process id and the same millisecond, so only the random part keeps the names apart; two
  // files mean the first page was not overwritten.
  EXPECT_EQ(forms().size(), 2u);
}

TEST_F(ExternalLinksTest, AFormToANonWebAddressWritesNothing) {
  // The URL is refused before anything is written; capitalised Http is refused as well.
  for (const std::string url : {"javascript:alert(1)", "file:///tmp/x", "Http://pay.example/"}) {
    auto answer = open_form(url, {{"a", "b"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kOnlyWeb);
  }
  EXPECT_TRUE(forms().empty());
  EXPECT_TRUE(desktop.opened.empty());
}

TEST_F(ExternalLinksTest, AFormThatCannotBeOpenedIsReportedAndOldPagesAreRemoved) {
  ASSERT_TRUE(fs::create_directories(work_dir()));
  const fs::path old_form = work_dir() / "tolm-external-form-1-2-abcdef.html";
  const fs::path fresh_form = work_dir() / "tolm-external-form-1-3-abcdef.html";
  const fs::path other = work_dir() / "configs.zip";
  for (const auto& path : {old_form, fresh_form, other}) test::write_file(path, "x");
  // An hour back on the file clock: old_form and configs.zip get it, fresh_form keeps its current
  // time.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(old_form, long_ago);
  fs::last_write_time(other, long_ago);

  desktop.open_failure = "no default handler";
  auto answer = open_form("https://pay.example/", {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Не удалось открыть в браузере: no default handler");
  // Old pages are cleared even when the browser cannot start: the hour-old page that matches the
  // form-name pattern is deleted, while the recent one and the hour-old non-form file stay.
  EXPECT_FALSE(fs::exists(old_form));
  EXPECT_TRUE(fs::exists(fresh_form));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(ExternalLinksTest, AWorkFolderThatCannotBeMadeIsReported) {
  fs::create_directories(temp.path() / "cache/ru.tolm.project");
  // A plain file where the folder belongs makes its creation fail; the error starts with a fixed
  // prefix and no browser is started.
  test::write_file(work_dir(), "a file where the folder belongs");
  auto answer = open_form("https://pay.example/", {});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Не удалось создать временную форму: ")) << answer.error();
  EXPECT_TRUE(desktop.opened.empty());
}

TEST_F(ExternalLinksTest, MainsNewWindowsStayOnTheSiteOrGoToTheBrowserOnTheUsersClick) {
  const std::string origin = "https://tolm.example";
  // Fake main whose evals records every script run in it.
  auto main = desktop.fake("main");
  // Asked by the page main shows.
  on_main_new_window(*app, origin,
                     {"https://tolm.example/news?id=\"1\"", platform::Starter::shown_document});
  // A new window asked by the document main shows, for a URL on the site's origin, is loaded in
  // main itself; the URL's quotes are escaped inside the script string.
  EXPECT_EQ(main->evals,
            (std::vector<std::string>{
                "window.location.assign(\"https://tolm.example/news?id=\\\"1\\\"\")"}));
  // Other sites: on the user's click only.
  for (const bool by_user : {false, true}) {
    for (const char* url :
         {"https://other.example/\xE2\x80\xA8", "http://other.example/", "HTTP://other.example/",
          "mailto:help@tolm.example", "tolm://localhost/index.html"}) {
      on_main_new_window(*app, origin, {url, platform::Starter::other_document, by_user});
    }
  }
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://other.example/\xE2\x80\xA8",
                                                      "http://other.example/"}));
  // The unclicked try is logged with the URL and the reason.
  EXPECT_TRUE(
      logged("[WARN] main: http://other.example/ не открыт в браузере: без действия пользователя"));
  // Off-site windows run no script in main: still only the one assign.
  EXPECT_EQ(main->evals.size(), 1u);
  EXPECT_EQ(location_assign_script("https://x/\xE2\x80\xA8"),
            "window.location.assign(\"https://x/\\u2028\")");
}

// However many clicks ask, a window opens a few pages in the browser a
// minute; each window its own.
TEST_F(ExternalLinksTest, AWindowOpensAFewPagesInTheBrowserAMinute) {
  const platform::PageRequest clicked{"https://other.example/a", platform::Starter::other_document,
                                      true};
  // Three calls past the limit: the first kBrowserPagesPerMinute return true, the others false.
  for (std::size_t i = 0; i < kBrowserPagesPerMinute + 3; ++i) {
    EXPECT_EQ(open_asked_page_in_browser(*app, "main", clicked), i < kBrowserPagesPerMinute) << i;
  }
  EXPECT_EQ(desktop.opened.size(), kBrowserPagesPerMinute);
  // The log names the limit as 5, so kBrowserPagesPerMinute must be 5 for this line to match.
  EXPECT_TRUE(
      logged("[WARN] main: https://other.example/a не открыт в браузере: больше 5 страниц "
             "за минуту"));
  // The count is kept per window label: game-chess still has its whole quota.
  EXPECT_TRUE(open_asked_page_in_browser(*app, "game-chess", clicked));
  // All opens so far happened at one instant; 59 seconds later main is still at its limit, and at
  // a full minute a slot is free again, giving the limit plus two opens in total.
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(open_asked_page_in_browser(*app, "main", clicked));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(open_asked_page_in_browser(*app, "main", clicked));
  EXPECT_EQ(desktop.opened.size(), kBrowserPagesPerMinute + 2);
}

// A frame of another origin (an advertisement, say), or a request that names
// no starter, does not move main to a page of the site: only the user's own
// click opens it, and in the browser.
TEST_F(ExternalLinksTest, AFrameOfAnotherOriginDoesNotMoveMain) {
  const std::string origin = "https://tolm.example";
  auto main = desktop.fake("main");
  // A frame of another document and a request with no starter are both refused without a click,
  // even for a URL on the site's own origin.
  for (const auto starter : {platform::Starter::other_document, platform::Starter::unnamed}) {
    on_main_new_window(*app, origin, {"https://tolm.example/account?x=1", starter});
  }
  EXPECT_TRUE(main->evals.empty());
  EXPECT_TRUE(desktop.opened.empty());
  // The logged URL leaves out the query string (x=1).
  EXPECT_TRUE(
      logged("[WARN] main: новое окно https://tolm.example/account просил не документ "
             "сайта, отклонено"));
  // With the user's click the same kind of request opens in the browser, still not in main.
  on_main_new_window(*app, origin,
                     {"https://tolm.example/shop", platform::Starter::other_document, true});
  EXPECT_TRUE(main->evals.empty());
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://tolm.example/shop"}));
}

// Main shows the site's own origins: the configured one and, for an https
// site on the network, the other https origins of its site; a site on this
// machine (a development set-up) only its own.
TEST(MainScopeTest, TheSitesOwnOriginsAndNoOthers) {
  struct Case {
    std::string site;
    bool same_site;
  };
  // Only https sites on a host name that is neither localhost nor a loopback address expect
  // same_site; http sites and loopback or localhost hosts expect false even under https.
  const Case cases[] = {
      {"https://tolm.example", true},         {"https://www.tolm.example:8443/app", true},
      {"http://tolm.example", false},         {"http://127.0.0.1:5173", false},
      {"https://127.0.0.1:8443", false},      {"https://localhost", false},
      {"https://app.localhost:8443/", false}, {"http://[::1]:8080", false},
  };
  for (const auto& c : cases) {
    const auto site = parse_site_origin(c.site);
    ASSERT_TRUE(site) << c.site;
    // For every case the scope's origin equals the parsed origin, so a path such as /app is
    // dropped and the scope path is empty.
    const auto scope = main_top_level_scope(*site);
    EXPECT_EQ(scope.origin, site->origin) << c.site;
    EXPECT_EQ(scope.path, "") << c.site;
    EXPECT_EQ(scope.same_site, c.same_site) << c.site;
  }
}

TEST_F(ExternalLinksTest, AnAddressMainMayNotShowGoesToTheBrowserOnlyOnTheUsersClick) {
  // false means main does not navigate; neither a request without a starter nor an unclicked one
  // from another document reaches the browser.
  EXPECT_FALSE(on_main_navigation(*app, {"http://localhost:8100/?token=1"}));
  EXPECT_FALSE(on_main_navigation(
      *app, {"https://evil.example/login", platform::Starter::other_document, false}));
  EXPECT_TRUE(desktop.opened.empty());
  // The logged URL leaves out the query (?token=1).
  EXPECT_TRUE(logged("[WARN] main: переход на http://localhost:8100/ вне сайта отклонён"));
  EXPECT_TRUE(logged("[WARN] main: переход на https://evil.example/login вне сайта отклонён"));
  // A clicked request from main's own document opens the other site in the browser, and main still
  // stays.
  EXPECT_FALSE(on_main_navigation(
      *app, {"https://partner.example/a?b=c", platform::Starter::shown_document, true}));
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://partner.example/a?b=c"}));
  EXPECT_TRUE(
      logged("[INFO] main: переход на https://partner.example/a вне сайта открыт в браузере"));
}

// Main's top-level document is only ever a web document: a document of
// another scheme known to be the top-level one is refused, whoever asked;
// one asked for by any frame is not main's to refuse (a frame may show it).
TEST_F(ExternalLinksTest, MainsTopLevelDocumentIsOnlyEverAWebDocument) {
  for (const char* url : {"about:blank", "blob:https://ads.example/1f0e", "data:text/html,x",
                          "tolm://localhost/index.html", "file:///etc/passwd"}) {
    // Without top_level the request may belong to a frame, so it is allowed.
    EXPECT_TRUE(on_main_navigation(*app, {url})) << url;
    for (const bool by_user : {false, true}) {
      platform::PageRequest top{url, platform::Starter::shown_document, by_user};
      // Marked top-level, the same URL is refused whether or not the user clicked.
      top.top_level = true;
      EXPECT_FALSE(on_main_navigation(*app, top)) << url;
    }
  }
  EXPECT_TRUE(desktop.opened.empty());
  EXPECT_TRUE(logged("[WARN] main: документ about:blank не показан: не веб-страница"));
  EXPECT_TRUE(
      logged("[WARN] main: документ tolm://localhost/index.html не показан: не веб-страница"));
}

TEST_F(ExternalLinksTest, TheBridgeReachesBothCommands) {
  // Each command is reachable through the bridge from its caller's window: main on the site,
  // splash on the tolm origin.
  auto url = desktop.invoke("main", "https://tolm.example/", "open_external_url",
                            Json({{"url", "ftp://x"}}));
  EXPECT_EQ(url->error(), kOnlyWeb);
  auto form = desktop.invoke("splash", "tolm://localhost/index.html", "open_external_form",
                             Json({{"url", "https://pay.example/"}, {"data", {{"k", "v"}}}}));
  EXPECT_TRUE(form->ok()) << form->error();
  EXPECT_EQ(forms().size(), 1u);
}

}  // namespace
}  // namespace tolm::shell
