// The site origin setting (TOLM_APP_URL): the variable is taken exactly when
// it is valid UTF-8; it is accepted exactly when it parses as a URL, with the
// one refusal text; the address main opens reads again as itself with the same
// origin; an origin holds no path, query, fragment or user; every page of the
// site (a path joined to its address) has the site's origin, which the shell
// compares when it decides where a link opens.
#include <cstdlib>

#include "base/url.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "shell/site_origin.hpp"

using namespace tolm;

namespace {

constexpr std::string_view kBuiltin = "https://builtin.tolm.example";

void check_variable(std::string_view input) {
  // The environment cannot hold a NUL; the variable is the text before it.
  const std::string value(input.substr(0, input.find('\0')));
  const std::string name(shell::kSiteUrlVariable);
  ::setenv(name.c_str(), value.c_str(), 1);
  const std::string resolved = shell::resolve_site_origin(kBuiltin);
  fuzz::require(resolved == (base::is_valid_utf8(value) ? value : std::string(kBuiltin)),
                "the variable is taken exactly when it is valid UTF-8", fuzz::quoted(value));
  ::unsetenv(name.c_str());
  fuzz::require(shell::resolve_site_origin(kBuiltin) == kBuiltin,
                "without the variable the built-in origin is used");
}

void check_same_site(const shell::SiteUrls& site, std::string_view reference) {
  const auto joined = base::url_join(site.url, reference);
  if (!joined) return;
  fuzz::require(base::url_origin(*joined).value_or("") == site.origin,
                "a page of the site has the site's origin",
                fuzz::quoted(site.url) + " + " + fuzz::quoted(reference) + " = " +
                    fuzz::quoted(*joined) + "\n" + fuzz::quoted(site.origin));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_variable(text);

  const auto site = shell::parse_site_origin(text);
  const auto url = base::parse_url(text);
  fuzz::require(site.has_value() == url.has_value(),
                "the setting is accepted exactly when it parses as a URL", fuzz::quoted(text));
  if (!site) {
    fuzz::require(site.error() == "TOLM_APP_URL должен быть валидным URL",
                  "a refused setting is told with the one text", site.error());
    return 0;
  }
  fuzz::require(site->text == text && site->url == url->text,
                "the setting keeps the text and its normal form", fuzz::quoted(text));
  fuzz::require(site->origin == base::url_origin(text).value_or("null"),
                "the origin is the setting's own", fuzz::quoted(text));
  // File URLs do not all read back (see url_fuzz.cpp) and have no origin.
  if (url->scheme == "file") return 0;

  const auto again = shell::parse_site_origin(site->url);
  fuzz::require(again && again->url == site->url && again->origin == site->origin,
                "the address main opens reads as itself with the same origin",
                fuzz::quoted(site->url));
  if (site->origin == "null") return 0;

  const auto origin = base::parse_url(site->origin);
  fuzz::require(origin.has_value(), "an origin parses", fuzz::quoted(site->origin));
  // A blob URL has the origin of the URL it wraps.
  const auto owner = url->scheme == "blob" ? base::parse_url(url->path) : url;
  fuzz::require(owner.has_value(), "a blob URL with an origin wraps a URL", fuzz::quoted(text));
  fuzz::require((origin->path.empty() || origin->path == "/") && origin->query.empty() &&
                    origin->fragment.empty() && origin->host == owner->host &&
                    origin->scheme == owner->scheme && origin->port == owner->port &&
                    site->origin.find('@') == std::string::npos,
                "an origin is the scheme, host and port alone",
                fuzz::quoted(text) + "\n" + fuzz::quoted(site->origin));
  for (const std::string_view reference :
       {"/", "/news/1?x=2#top", "play", "?q", "#f", "./a/../b"}) {
    check_same_site(*site, reference);
  }
  return 0;
}
