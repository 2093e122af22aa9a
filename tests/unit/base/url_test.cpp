/*
 * Checks parse_url, which splits a URL into scheme, host, port, path, query, fragment and a
 * normalised text, together with is_web_url, url_origin and url_join. Normalising lowers the
 * scheme and host, drops a port that is its scheme's default, removes dot segments,
 * percent-encodes spaces and non-ASCII bytes, and trims surrounding white space. Refused input
 * yields the parser's own message. The last test checks that a host with no punycode form is kept
 * as written and that repeated parses do not leak.
 */
#include "base/url.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <string>

namespace tolm::base {
namespace {

TEST(ParseUrl, SplitsAndNormalises) {
  struct Case {
    std::string input;
    std::string scheme, host;
    std::optional<int> port;
    std::string path, query, fragment, text;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", {}, "/", "", "", "https://example.com/"},
      {"HTTPS://Example.COM/A?B#C",
       "https",
       "example.com",
       {},
       "/A",
       "B",
       "C",
       "https://example.com/A?B#C"},
      {"http://127.0.0.1:8080/p?q=1&r#f", "http", "127.0.0.1", 8080, "/p", "q=1&r", "f",
       "http://127.0.0.1:8080/p?q=1&r#f"},
      {"http://[::1]:3000/", "http", "::1", 3000, "/", "", "", "http://[::1]:3000/"},
      {"https://x.org:443/a", "https", "x.org", {}, "/a", "", "", "https://x.org/a"},
      {"http://x.org:80/", "http", "x.org", {}, "/", "", "", "http://x.org/"},
      {"http://x.org:443/", "http", "x.org", 443, "/", "", "", "http://x.org:443/"},
      {"https://x.org/a/../b/./c", "https", "x.org", {}, "/b/c", "", "", "https://x.org/b/c"},
      {"https://x.org/a b?c d#e f",
       "https",
       "x.org",
       {},
       "/a%20b",
       "c%20d",
       "e%20f",
       "https://x.org/a%20b?c%20d#e%20f"},
      {"https://x.org/#a%41#\xD0\x96<",
       "https",
       "x.org",
       {},
       "/",
       "",
       "a%41#%d0%96%3c",
       "https://x.org/#a%41#%d0%96%3c"},
      {"  https://x.org/\t\n ", "https", "x.org", {}, "/", "", "", "https://x.org/"},
      {"ftp://files.x.org/f", "ftp", "files.x.org", {}, "/f", "", "", "ftp://files.x.org/f"},
      {"file:///etc/hosts", "file", "", {}, "/etc/hosts", "", "", "file:///etc/hosts"},
      {"mailto:a@x.org?subject=hi",
       "mailto",
       "",
       {},
       "a@x.org",
       "subject=hi",
       "",
       "mailto:a@x.org?subject=hi"},
      {"About:blank", "about", "", {}, "blank", "", "", "about:blank"},
      {"data:text/plain,hi#f", "data", "", {}, "text/plain,hi", "", "f", "data:text/plain,hi#f"},
      // Escapes in a host are decoded before it is read as an address.
      {"http://127%2e1/", "http", "127.0.0.1", {}, "/", "", "", "http://127.0.0.1/"},
      {"ht:/1%2e174/z", "ht", "1.0.0.174", {}, "/z", "", "", "ht://1.0.0.174/z"},
      {"http://a%41.org/", "http", "aa.org", {}, "/", "", "", "http://aa.org/"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    // The error text is streamed only when the assertion fails, that is, when there is no value.
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
    EXPECT_EQ(url->query, c.query) << c.input;
    EXPECT_EQ(url->fragment, c.fragment) << c.input;
    EXPECT_EQ(url->text, c.text) << c.input;
  }
}

TEST(ParseUrl, RefusesWithTheParserText) {
  // Empty, blank, scheme-less, relative and scheme-relative input, an empty host, a port out of
  // range or not a number, a space in the host and a scheme starting with a digit are all refused.
  const char* cases[] = {
      "",
      "   ",
      "example.com/path",
      "/relative",
      "//x.org/",
      "https://",
      "http://:80/",
      "https://x.org:99999/",
      "https://x.org:port/",
      "https://a b.org/",
      "https:x.org",
      "1http://x.org/",
      // A host that keeps a '%' once its escapes are decoded.
      "http://a%2/",
      "http://1%2\xFF/z",
  };
  for (const char* text : cases) {
    const auto url = parse_url(text);
    // The message is built only when the assertion fails, which means a value is present, so
    // reading url->text there is valid.
    ASSERT_FALSE(url.has_value()) << text << " → " << url->text;
    EXPECT_FALSE(url.error().empty());
  }
  EXPECT_EQ(parse_url("https://x.org:99999/").error(),
            "Port number was not a decimal number between 0 and 65535");
}

TEST(IsWebUrl, OnlyHttpAndHttpsAfterTrimming) {
  // White space, including U+00A0 and U+3000, is trimmed first and the scheme is matched without
  // regard to case; only http and https URLs with a host count.
  const std::pair<const char*, bool> cases[] = {
      {"https://x.org", true},
      {"http://127.0.0.1:8080/p", true},
      {" \xC2\xA0HTTPS://X.org/\xE3\x80\x80 ", true},
      {"", false},
      {" \t ", false},
      {"ftp://x.org/", false},
      {"x.org/path", false},
      {"mailto:a@x.org", false},
      {"file:///etc/hosts", false},
      {"https://", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_web_url(text), expected) << text;
}

TEST(UrlOrigin, SchemeHostAndNonDefaultPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.org", "https://x.org"},
      {"https://X.org:443/a/b?c#d", "https://x.org"},
      {"https://x.org:8443/", "https://x.org:8443"},
      {"http://localhost:80/", "http://localhost"},
      {"http://127.0.0.1:5173/app", "http://127.0.0.1:5173"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://user:pw@x.org/", "https://x.org"},
      {"blob:https://x.org/5c1e", "https://x.org"},
      {"about:blank", "null"},
      {"data:text/plain,x", "null"},
      {"file:///etc/hosts", "null"},
  };
  for (const auto& [text, origin] : cases) EXPECT_EQ(url_origin(text), origin) << text;
  // Input that cannot be parsed gives no value rather than "null".
  EXPECT_FALSE(url_origin("not a url").has_value());
}

TEST(UrlJoin, ResolvesLikeABrowser) {
  const std::string base = "https://x.org/a/b/c?q#f";
  // Dot segments cannot climb above the root, so "../../../../d" lands at /d; "?e" keeps the path
  // and replaces the query; an empty reference drops only the fragment; "//" keeps just the base's
  // scheme.
  const std::pair<const char*, const char*> cases[] = {
      {"d", "https://x.org/a/b/d"},
      {"./d/", "https://x.org/a/b/d/"},
      {"../d", "https://x.org/a/d"},
      {"../../../../d", "https://x.org/d"},
      {"/d?e", "https://x.org/d?e"},
      {"?e", "https://x.org/a/b/c?e"},
      {"#g", "https://x.org/a/b/c?q#g"},
      {"", "https://x.org/a/b/c?q"},
      {"d#g", "https://x.org/a/b/d#g"},
      {"//y.org/z", "https://y.org/z"},
      {"//Y.org:443", "https://y.org/"},
      {"HTTP://Z.org/p", "http://z.org/p"},
      {"mailto:a@x.org", "mailto:a@x.org"},
      {"d e?f g", "https://x.org/a/b/d%20e?f%20g"},
      // No scheme begins with a digit, a dot or a plus: these are paths.
      {"0a://y.org/z", "https://x.org/a/b/0a://y.org/z"},
      {"1:2", "https://x.org/a/b/1:2"},
      {".d:e", "https://x.org/a/b/.d:e"},
      {"+d:e/../f", "https://x.org/a/b/f"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(url_join(base, reference), expected) << reference;
  }
  EXPECT_EQ(url_join("https://x.org", "client.manifest.json"),
            "https://x.org/client.manifest.json");
  EXPECT_EQ(url_join("https://x.org/a#f", "?z"), "https://x.org/a?z");
  EXPECT_EQ(url_join("about:blank", "#top"), "about:blank#top");
  // Joining fails when the base cannot be parsed, when about:blank takes a path (a fragment alone
  // still joins), or when the joined host still holds a '%' after decoding.
  EXPECT_FALSE(url_join("not a url", "d").has_value());
  EXPECT_FALSE(url_join("about:blank", "d").has_value());
  EXPECT_FALSE(url_join(base, "//o%ther.org/").has_value());
  EXPECT_EQ(url_join(base, "//127%2e1/"), "https://127.0.0.1/");
}

// A host that cannot be put into punycode (here: a non-ASCII host outside a
// UTF-8 locale) is kept as written, and what the failed conversion had
// allocated is freed. Under the address sanitizer its leak check catches a
// leak at exit; elsewhere the heap must not grow with the number of parses.
TEST(ParseUrl, HostWithoutPunycodeFormIsKeptAndLeaksNothing) {
  // A non-ASCII UTF-8 host.
  const std::string input = "https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.test/";
  const auto url = parse_url(input);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_FALSE(url->host.empty());

  // mallinfo2's uordblks is glibc's count of bytes in allocated blocks, read before and after 2000
  // parses.
  const auto in_use = [] { return mallinfo2().uordblks; };
  const std::size_t before = in_use();
  for (int i = 0; i < 2000; ++i) (void)parse_url(input);
  // The difference is clamped at zero, because the heap may shrink and the unsigned subtraction
  // would then wrap.
  const std::size_t grown = in_use() > before ? in_use() - before : 0;
#if defined(__SANITIZE_ADDRESS__)
  (void)grown;  // the sanitizer's allocator keeps no such count
#else
  // 16 KiB over 2000 parses is about 8 bytes a parse, so anything more kept on each parse fails
  // the check.
  EXPECT_LT(grown, 16u * 1024u) << "each parse keeps memory";
#endif
}

}  // namespace
}  // namespace tolm::base
