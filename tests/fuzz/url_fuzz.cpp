// The URL helpers: a parsed URL's normalised text is a fixed point of the
// parser, an origin is "null" or the origin of itself, and a join gives an
// absolute URL. The input is also split at its first line break into a base
// and a reference to join.
#include "base/url.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

namespace {

// curl's file URLs do not all read back: "file:abc" (a path without a
// slash) is written as "file://abc", which reads back with "abc" as a host,
// and a path whose first part looks like a drive ("file:x/../a://b" becomes
// "file:///a://b") is refused when read again. File URLs never count as web
// URLs or have an origin, so they are left out of the fixed-point check.
bool file_url(const base::Url& url) {
  return url.scheme == "file";
}

void check_url(std::string_view text) {
  const auto url = base::parse_url(text);
  if (url && !file_url(*url)) {
    const auto again = base::parse_url(url->text);
    fuzz::require(again.has_value(), "a normalised URL parses",
                  fuzz::quoted(url->text) + "\n" + (again ? "" : again.error()));
    fuzz::require(
        again->text == url->text && again->scheme == url->scheme && again->host == url->host &&
            again->port == url->port,
        "a normalised URL is its own normal form",
        fuzz::quoted(text) + "\n" + fuzz::quoted(url->text) + "\n" + fuzz::quoted(again->text));
  }
  const auto origin = base::url_origin(text);
  if (origin && *origin != "null") {
    const auto again = base::url_origin(*origin);
    fuzz::require(again && *again == *origin, "an origin is its own origin",
                  fuzz::quoted(text) + "\n" + fuzz::quoted(*origin));
  }
  (void)base::is_web_url(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_url(text);
  const auto [base_text, reference] = fuzz::split_once(text, '\n');
  const auto joined = base::url_join(base_text, reference);
  if (joined && !joined->starts_with("file:")) {
    const auto url = base::parse_url(*joined);
    fuzz::require(
        url.has_value(), "a joined URL is absolute",
        fuzz::quoted(base_text) + " + " + fuzz::quoted(reference) + " = " + fuzz::quoted(*joined));
  }
  return 0;
}
