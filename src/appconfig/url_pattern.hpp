#pragma once
// Remote page patterns of the permissions, the subset of URL patterns they use:
//   scheme "://" host [":" port] ["/" | "/*"]
// host is a name or "*." + domain (every subdomain, not the domain itself);
// no port means the scheme's default port only, "*" any port. Path, query and
// fragment of a page always match.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace tolm::appconfig {

class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view pattern);

  bool matches(const base::Url& page) const;
  // A page URL that does not parse matches nothing.
  bool matches(std::string_view page_url) const;

  const std::string& text() const { return text_; }

 private:
  UrlPattern() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;  // the domain after "*." for a subdomain pattern
  bool subdomains_ = false;
  bool any_port_ = false;
  std::optional<int> port_;  // none: the scheme's default
};

}  // namespace tolm::appconfig
