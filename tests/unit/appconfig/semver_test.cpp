/*
 * Tests parse_semver: a plain version and one with pre-release identifiers and build metadata are
 * split into fields and printed back unchanged by text(), malformed text fails with an error
 * quoting it, and parsed values compare by semantic-version precedence.
 */
#include "appconfig/semver.hpp"

#include <gtest/gtest.h>

namespace tolm::appconfig {
namespace {

TEST(Semver, ParsesTheApplicationVersion) {
  const auto v = parse_semver("0.1.16");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 16u);
  EXPECT_TRUE(v->pre_release.empty());
  EXPECT_EQ(v->text(), "0.1.16");
}

TEST(Semver, KeepsPreReleaseAndBuild) {
  const auto v = parse_semver("1.2.3-rc.1+build.7");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.7");
  EXPECT_EQ(v->text(), "1.2.3-rc.1+build.7");
}

// Rejected forms include missing or extra parts, a prefix, leading zeros in numbers and numeric
// identifiers, empty identifiers, surrounding spaces, a sign and a number too large for its field.
TEST(Semver, RefusesMalformedVersions) {
  for (const char* text :
       {"", "0.1", "0.1.16.0", "v0.1.16", "01.1.16", "0.01.1", "0.1.1-", "0.1.1-rc..1", "0.1.1-01",
        "0.1.1+", "0.1.x", " 0.1.16", "0.1.16 ", "-1.0.0", "99999999999999999999.0.0"}) {
    const auto v = parse_semver(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      EXPECT_EQ(v.error(), fmt::format("некорректная версия: \"{}\"", text));
    }
  }
}

TEST(Semver, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {
      "0.1.9",         "0.1.16-alpha",   "0.1.16-alpha.1", "0.1.16-alpha.beta",
      "0.1.16-beta.2", "0.1.16-beta.11", "0.1.16-rc.1",    "0.1.16",
      "0.2.0",         "1.0.0"};
  // Adjacent pairs show numeric identifiers compared as numbers (2 < 11), numbers below words
  // (alpha.1 < alpha.beta), a shorter list below a longer one, and a release above its
  // pre-releases.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  // Build metadata takes no part in comparison, so these are equal.
  EXPECT_EQ(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b"));
}

}  // namespace
}  // namespace tolm::appconfig
