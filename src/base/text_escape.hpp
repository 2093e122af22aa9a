#pragma once
// Text put into another language: markup (XML and HTML) and scripts.
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tolm::base {

// "&", "<" and ">" as entities: text between markup tags.
std::string escape_markup_text(std::string_view text);
// The five XML specials as entities ("'" as "&apos;"); everything else unchanged.
std::string escape_xml(std::string_view text);
// "&" first, then '"', "'" (as "&#39;"), "<" and ">" as entities: an HTML
// attribute's value.
std::string escape_html_attribute(std::string_view text);

// "\u2028" or "\u2029" when `text` starts with LINE SEPARATOR or PARAGRAPH
// SEPARATOR (three bytes each), else empty: scripts and log readers end a
// line at them.
std::string_view line_separator_escape(std::string_view text);

// A JSON text that is also a script's literal. U+2028 and U+2029, which JSON
// allows raw in strings but older script parsers end a line at, are escaped;
// with `markup_safe` "<" and ">" are too, so that the literal cannot form
// "</script>" or "<!--". All of them occur only inside strings of the JSON
// text, where an escape means the same character.
std::string script_literal(const Json& value, bool markup_safe = false);

}  // namespace tolm::base
