/*
 * Escapes text for markup by looking each character up in a small table, and turns a JSON dump
 * into a script literal by rewriting angle brackets and the two line-separator characters while
 * copying it.
 */
#include "base/text_escape.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tolm::base {

namespace {

struct Replacement {
  char from;
  std::string_view to;
};

template <std::size_t N>
std::string replace_each(std::string_view text, const std::array<Replacement, N>& replacements) {
  std::string out;
  out.reserve(text.size());
  // Each input character is replaced at most once, so the '&' in an entity emitted for '<' is
  // never escaped again, whatever the table order.
  for (const char c : text) {
    const auto* found = std::find_if(replacements.begin(), replacements.end(),
                                     [c](const Replacement& r) { return r.from == c; });
    if (found == replacements.end()) {
      out += c;
    } else {
      out += found->to;
    }
  }
  return out;
}

}  // namespace

std::string escape_markup_text(std::string_view text) {
  return replace_each(text,
                      std::array<Replacement, 3>{{{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}}});
}

std::string escape_xml(std::string_view text) {
  return replace_each(
      text, std::array<Replacement, 5>{
                {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}}});
}

std::string escape_html_attribute(std::string_view text) {
  return replace_each(
      text, std::array<Replacement, 5>{
                {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}}});
}

std::string_view line_separator_escape(std::string_view text) {
  if (text.starts_with("\xE2\x80\xA8")) return "\\u2028";
  if (text.starts_with("\xE2\x80\xA9")) return "\\u2029";
  return {};
}

std::string script_literal(const Json& value, bool markup_safe) {
  const std::string json = dump_json(value);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (markup_safe && c == '<') {
      out += "\\u003c";
    } else if (markup_safe && c == '>') {
      out += "\\u003e";
    } else if (const auto escape = line_separator_escape(std::string_view(json).substr(i));
               !escape.empty()) {
      out += escape;
      // The separator is three bytes: this skips the second and third, and the loop's ++i moves
      // past the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tolm::base
