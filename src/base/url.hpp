#pragma once
// URL helpers over curl's URL parser.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::base {

struct Url {
  std::string scheme;       // lower case
  std::string host;         // lower case; IPv6 without brackets
  std::optional<int> port;  // only when given and not the default of the scheme
  std::string path;         // "/" at least for http(s)
  std::string query;        // without '?'
  std::string fragment;
  std::string text;  // the normalised whole URL
};

// Parses an absolute URL; the error is the parser's description.
Result<Url> parse_url(std::string_view text);

// True when the text, trimmed of white space, parses as an absolute URL with
// the scheme http or https.
bool is_web_url(std::string_view text);

// "scheme://host[:port]" with the default port left out.
Result<std::string> url_origin(std::string_view text);

// Resolves `reference` against `base` as a browser would.
Result<std::string> url_join(std::string_view base, std::string_view reference);

}  // namespace tolm::base
