#include "appconfig/url_pattern.hpp"

#include <algorithm>
#include <charconv>

namespace tolm::appconfig {

namespace {

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Lower-case DNS names and IPv4 addresses: labels of letters, digits and '-',
// none empty.
bool is_host(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  const auto refuse = [&] { return fail("недопустимый шаблон адреса страницы: \"{}\"", text); };
  UrlPattern p;
  p.text_ = std::string(text);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return refuse();
  p.scheme_ = std::string(text.substr(0, sep));
  // Only schemes with a known default port are accepted: http, https, ws and wss.
  if (!is_scheme(p.scheme_) || !default_port(p.scheme_)) return refuse();
  std::string_view rest = text.substr(sep + 3);

  const auto slash = rest.find('/');
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (!path.empty() && path != "/" && path != "/*") return refuse();
  std::string_view authority = rest.substr(0, slash);

  // The ':' found is the last one in the authority; is_host then refuses any earlier ':' left in
  // the host.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    if (port == "*") {
      p.any_port_ = true;
    } else {
      int number = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
      // from_chars reads a leading '-', hence the range check; "" and "80x" fail on the error or
      // end checks.
      if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 ||
          number > 65535) {
        return refuse();
      }
      // An explicit default port means the same as none.
      if (number != *default_port(p.scheme_)) p.port_ = number;
    }
  }
  if (authority.starts_with("*.")) {
    p.subdomains_ = true;
    authority.remove_prefix(2);
  }
  if (!is_host(authority)) return refuse();
  p.host_ = std::string(authority);
  return p;
}

bool UrlPattern::matches(const base::Url& page) const {
  if (page.scheme != scheme_) return false;
  if (subdomains_) {
    // "a.b.domain" but never "domain" itself nor "evildomain".
    if (page.host.size() <= host_.size() + 1 || !page.host.ends_with(host_)) return false;
    const std::string_view label_end(page.host.data(), page.host.size() - host_.size());
    if (!label_end.ends_with('.') || label_end.ends_with("..") || page.host.front() == '.') {
      return false;
    }
  } else if (page.host != host_) {
    return false;
  }
  if (any_port_) return true;
  // base::Url leaves a scheme's default port out, so none means the default.
  std::optional<int> port = page.port;
  if (port && port == default_port(scheme_)) port.reset();
  return port == port_;
}

bool UrlPattern::matches(std::string_view page_url) const {
  const auto page = base::parse_url(page_url);
  return page && matches(*page);
}

}  // namespace tolm::appconfig
