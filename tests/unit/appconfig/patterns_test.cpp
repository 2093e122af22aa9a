#include <gtest/gtest.h>

#include "appconfig/label_glob.hpp"
#include "appconfig/url_pattern.hpp"

namespace tolm::appconfig {
namespace {

TEST(LabelGlob, MatchesCaseSensitivelyWithStarAsAnyRun) {
  struct Case {
    const char* pattern;
    const char* label;
    bool expected;
  };
  // '*' matches any run, including an empty one, but the glob is anchored at both ends. So
  // "game-*" accepts "game-" and "game-a/b.c" but not "game" or "xgame-x".
  const Case cases[] = {
      {"main", "main", true},         {"main", "Main", false},
      {"main", "main2", false},       {"main", "", false},
      {"game-*", "game-", true},      {"game-*", "game-x", true},
      {"game-*", "game-a/b.c", true}, {"game-*", "Game-x", false},
      {"game-*", "game", false},      {"game-*", "xgame-x", false},
      {"splash", "splash ", false},   {"*", "anything", true},
  };
  for (const auto& c : cases) {
    const auto glob = LabelGlob::parse(c.pattern);
    ASSERT_TRUE(glob) << glob.error();
    EXPECT_EQ(glob->matches(c.label), c.expected) << c.pattern << " ~ " << c.label;
  }
  // The label is compared over its full length, so an embedded NUL makes "main\0x" differ from
  // "main".
  EXPECT_FALSE(LabelGlob::parse("main")->matches(std::string_view("main\0x", 6)));
}

TEST(LabelGlob, RefusesWhatItDoesNotSupport) {
  // An empty pattern, '?', bracket classes and backslash escapes are refused rather than taken
  // literally.
  for (const char* pattern : {"", "game-?", "game-[ab]", "game-\\*"}) {
    EXPECT_FALSE(LabelGlob::parse(pattern)) << pattern;
  }
}

TEST(UrlPattern, ParsesTheFormsOfThePermissions) {
  for (const char* text :
       {"https://site.com", "https://*.site.com", "http://localhost:*", "http://127.0.0.1:*",
        "https://site.com/", "https://site.com:8443", "https://site.com/*"}) {
    const auto p = UrlPattern::parse(text);
    ASSERT_TRUE(p) << text << ": " << p.error();
    EXPECT_EQ(p->text(), text);
  }
}

TEST(UrlPattern, RefusesOtherForms) {
  // Refused forms include a missing scheme or host, a bare or mid-label '*', any real path, a
  // query, and an empty, out-of-range (99999 > 65535) or non-numeric port. Also refused are
  // uppercase in the scheme or host, user info, empty host labels, other schemes and a bracketed
  // IPv6 host.
  for (const char* text :
       {"", "site.com", "https://", "https://*", "https://*site.com", "https://a.*.site.com",
        "https://site.com/path", "https://site.com?q",
        "https://site.com:", "https://site.com:99999", "https://site.com:x", "https://Site.com",
        "https://user@site.com", "https://site..com", "https://.site.com", "tolm://localhost",
        "HTTPS://site.com", "https://[::1]"}) {
    const auto p = UrlPattern::parse(text);
    EXPECT_FALSE(p) << text;
    if (!p) {
      // Every refusal uses the same message, with the input quoted.
      EXPECT_EQ(p.error(), fmt::format("недопустимый шаблон адреса страницы: \"{}\"", text));
    }
  }
}

TEST(UrlPattern, MatchesPageUrls) {
  struct Case {
    const char* pattern;
    const char* page;
    bool expected;
  };
  const Case cases[] = {
      // The site itself: https, default port, any path, query or fragment.
      {"https://site.com", "https://site.com/", true},
      {"https://site.com", "https://site.com", true},
      {"https://site.com", "https://site.com/a/b?x=1#y", true},
      {"https://site.com", "https://SITE.com/", true},
      {"https://site.com", "https://site.com:443/", true},
      {"https://site.com", "https://site.com:8443/", false},
      {"https://site.com", "http://site.com/", false},
      {"https://site.com", "wss://site.com/", false},
      {"https://site.com", "https://www.site.com/", false},
      {"https://site.com", "https://evil-site.com/", false},
      {"https://site.com", "https://evilsite.com/", false},
      {"https://site.com", "https://site.com.evil.org/", false},
      {"https://site.com", "https://site.com./", false},
      {"https://site.com", "https://site.com@evil.org/", false},
      {"https://site.com", "https://evil.org/?u=https://site.com/", false},
      {"https://site.com", "https://evil.org/#site.com", false},
      {"https://site.com", "not a url", false},
      {"https://site.com", "", false},
      // Subdomains, any depth, never the bare domain.
      {"https://*.site.com", "https://a.site.com/", true},
      {"https://*.site.com", "https://a.b.site.com/x", true},
      {"https://*.site.com", "https://site.com/", false},
      {"https://*.site.com", "https://evilsite.com/", false},
      {"https://*.site.com", "https://a.evilsite.com/", false},
      {"https://*.site.com", "https://a.site.com.evil.org/", false},
      {"https://*.site.com", "http://a.site.com/", false},
      {"https://*.site.com", "https://a.site.com:8443/", false},
      // Loopback over plain http, any port.
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:*", "http://localhost:5173/", true},
      {"http://localhost:*", "http://localhost:80/", true},
      {"http://localhost:*", "http://LOCALHOST:7100/x", true},
      {"http://localhost:*", "https://localhost/", false},
      {"http://localhost:*", "http://localhost.evil.org/", false},
      {"http://localhost:*", "http://evil.org/?localhost", false},
      {"http://127.0.0.1:*", "http://127.0.0.1:65535/", true},
      {"http://127.0.0.1:*", "http://127.0.0.1/", true},
      {"http://127.0.0.1:*", "http://127.0.0.2/", false},
      {"http://127.0.0.1:*", "http://[::1]/", false},
      {"http://127.0.0.1:*", "https://127.0.0.1/", false},
      {"http://127.0.0.1:*", "http://127.0.0.1.evil.org/", false},
      // An explicit port.
      {"https://site.com:8443", "https://site.com:8443/", true},
      {"https://site.com:8443", "https://site.com/", false},
  };
  for (const auto& c : cases) {
    const auto p = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(p) << p.error();
    // Malformed or empty page text gives false rather than an error.
    EXPECT_EQ(p->matches(std::string_view(c.page)), c.expected) << c.pattern << " ~ " << c.page;
  }
}

}  // namespace
}  // namespace tolm::appconfig
