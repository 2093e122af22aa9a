// Text put into markup and scripts.
#include "base/text_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tolm::base {
namespace {

// Only &, <, >, " and ' change; control bytes and Cyrillic pass through, and an existing "&amp;"
// is escaped again.
TEST(EscapeXml, ReplacesTheFiveSpecialsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a & b", "a &amp; b"},
      {"<b>\"x\" 'y'</b>", "&lt;b&gt;&quot;x&quot; &apos;y&apos;&lt;/b&gt;"},
      {"Привет &amp;", "Привет &amp;amp;"},
      {"\x01\t\n", "\x01\t\n"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_xml(text), escaped) << text;
}

TEST(HtmlAttribute, EscapesTheFiveCharactersAmpersandFirst) {
  // No entity comes out doubled (no "&amp;quot;"), which is what handling & before the other four
  // gives; the apostrophe becomes "&#39;" here, not "&apos;" as in escape_xml.
  EXPECT_EQ(escape_html_attribute("a&b\"c'd<e>f"), "a&amp;b&quot;c&#39;d&lt;e&gt;f");
  EXPECT_EQ(escape_html_attribute("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html_attribute("Привет ✓"), "Привет ✓");
  EXPECT_EQ(escape_html_attribute(""), "");
}

TEST(MarkupText, EscapesTheThreeThatMakeTags) {
  // Both quote characters stay as they are; only &, < and > are escaped.
  EXPECT_EQ(escape_markup_text("<b>\"x\" 'y' & z</b>"), "&lt;b&gt;\"x\" 'y' &amp; z&lt;/b&gt;");
  EXPECT_EQ(escape_markup_text(""), "");
}

TEST(ScriptLiteral, EscapesTheLineSeparatorsAndForMarkupTheAngleBrackets) {
  struct Case {
    Json value;
    bool markup_safe;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {Json("a\u2028b\u2029c"), false, R"("a\u2028b\u2029c")"},
      {Json("</script><!--"), false, R"("</script><!--")"},
      {Json("</script><!--"), true, R"("\u003c/script\u003e\u003c!--")"},
      {Json{{"k", "q\"\\\n"}}, true, R"({"k":"q\"\\\n"})"},
      {Json(5), true, "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_literal(c.value, c.markup_safe), c.literal);
}

}  // namespace
}  // namespace tolm::base
