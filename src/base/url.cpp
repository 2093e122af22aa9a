#include "base/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "base/utf8.hpp"

namespace tolm::base {

namespace {

struct CurluDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using CurluPtr = std::unique_ptr<CURLU, CurluDeleter>;

struct CurlFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};

// Any scheme is accepted; characters a browser would percent-encode (blanks,
// non-ASCII) are encoded instead of refused.
constexpr unsigned kSetFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

struct SchemeInfo {
  std::string_view name;
  int default_port;  // 0: none
};
// The schemes with a host-based origin in the WHATWG sense, plus file.
constexpr std::array<SchemeInfo, 6> kSpecialSchemes{
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", 0}}};

const SchemeInfo* special_scheme(std::string_view scheme) {
  for (const auto& info : kSpecialSchemes) {
    if (info.name == scheme) return &info;
  }
  return nullptr;
}

std::unexpected<std::string> curl_error(CURLUcode code) {
  return fail(curl_url_strerror(code));
}

// What a browser does before parsing: strip leading and trailing C0 controls
// and blanks, drop tabs and line breaks anywhere.
std::string prepare(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme of an absolute URL ("x:" with a letter first), or empty.
std::string_view scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(text[0])) return {};
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return text.substr(0, colon);
}

std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(handle, part, &raw, flags);
  // Owned whatever the outcome: a failed conversion of the host to punycode
  // leaves the copy it had already made.
  const std::unique_ptr<char, CurlFree> owner(raw);
  if (code != CURLUE_OK || raw == nullptr) return std::nullopt;
  return std::string(raw);
}

// A blank is percent-encoded in every part of a URL with an authority; curl
// would write it as '+' in the query.
std::string encode_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// Splits "text#fragment"; the fragment is set apart so that curl can encode it.
std::pair<std::string_view, std::optional<std::string_view>> split_fragment(std::string_view text) {
  const auto hash = text.find('#');
  if (hash == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, hash), text.substr(hash + 1)};
}

// The fragment is encoded here with the browser's set of characters: curl's
// own encoding would also encode '%' and so double an existing escape.
CURLUcode set_fragment(CURLU* handle, std::optional<std::string_view> fragment) {
  if (!fragment) return curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
  std::string encoded;
  for (const char c : *fragment) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
      encoded += fmt::format("%{:02x}", byte);
    } else {
      encoded += c;
    }
  }
  return curl_url_set(handle, CURLUPART_FRAGMENT, encoded.c_str(), 0);
}

// Brings a parsed handle to the browser's form: host in lower case, a port
// that is the scheme's default left out. A host that keeps a '%' after its
// escapes are decoded is refused, as a browser refuses it; curl would write
// it out differently at each reading.
CURLUcode normalise(CURLU* handle) {
  if (auto host = get_part(handle, CURLUPART_HOST)) {
    if (host->find('%') != std::string::npos) return CURLUE_BAD_HOSTNAME;
    const std::string lower = ascii_lower(*host);
    if (lower != *host) {
      if (const auto rc = curl_url_set(handle, CURLUPART_HOST, lower.c_str(), 0)) return rc;
    }
  }
  const auto scheme = get_part(handle, CURLUPART_SCHEME);
  const auto port = get_part(handle, CURLUPART_PORT);
  const SchemeInfo* info = scheme ? special_scheme(*scheme) : nullptr;
  if (info && port && info->default_port != 0 && *port == std::to_string(info->default_port)) {
    return curl_url_set(handle, CURLUPART_PORT, nullptr, 0);
  }
  return CURLUE_OK;
}

// Reads a prepared absolute URL with an authority ("scheme://...").
Result<CurluPtr> read_hierarchical(std::string_view prepared) {
  CurluPtr handle(curl_url());
  if (!handle) return curl_error(CURLUE_OUT_OF_MEMORY);
  const std::string encoded = encode_blanks(prepared);
  const auto [main, fragment] = split_fragment(encoded);
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, std::string(main).c_str(), kSetFlags)) {
    return curl_error(rc);
  }
  // curl also takes a scheme that begins with a digit.
  if (scheme_of(prepared).empty()) return curl_error(CURLUE_BAD_SCHEME);
  if (auto rc = set_fragment(handle.get(), fragment)) return curl_error(rc);
  if (auto rc = normalise(handle.get())) return curl_error(rc);
  return handle;
}

// Whether a host could be an IPv4 address in one of its short or numeric
// forms ("1.2", "0x7f.1", "2130706433").
bool ipv4_candidate(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
           c == 'X' || c == '.';
  });
}

// curl decodes the escapes of a host only after it has looked for an IPv4
// address in it: "1%2e2" becomes "1.2", which a second reading takes for
// 1.0.0.2, as a browser does at once. Such a host is read once more from the
// URL's own text.
Result<CurluPtr> read_address_again(CurluPtr handle, std::string_view read_from) {
  const auto host = get_part(handle.get(), CURLUPART_HOST);
  const auto text = get_part(handle.get(), CURLUPART_URL);
  if (!host || !ipv4_candidate(*host) || !text || *text == read_from) return handle;
  auto again = read_hierarchical(*text);
  if (!again) return handle;
  return again;
}

// Parses a prepared absolute URL with an authority.
Result<CurluPtr> parse_hierarchical(std::string_view prepared) {
  TOLM_TRY(handle, read_hierarchical(prepared));
  return read_address_again(std::move(*handle), prepared);
}

// Host names in IDNA (punycode) form when the conversion is available; it
// needs a UTF-8 locale, otherwise the host stays as written.
std::optional<std::string> get_idna(CURLU* handle, CURLUPart part) {
  if (auto text = get_part(handle, part, CURLU_PUNYCODE)) return text;
  return get_part(handle, part);
}

Result<Url> to_url(CURLU* handle) {
  Url url;
  url.scheme = get_part(handle, CURLUPART_SCHEME).value_or("");
  url.host = get_idna(handle, CURLUPART_HOST).value_or("");
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  if (const auto port = get_part(handle, CURLUPART_PORT)) {
    int number = 0;
    std::from_chars(port->data(), port->data() + port->size(), number);
    url.port = number;
  }
  url.path = get_part(handle, CURLUPART_PATH).value_or("");
  url.query = get_part(handle, CURLUPART_QUERY).value_or("");
  url.fragment = get_part(handle, CURLUPART_FRAGMENT).value_or("");
  auto text = get_idna(handle, CURLUPART_URL);
  if (!text) return curl_error(CURLUE_MALFORMED_INPUT);
  url.text = std::move(*text);
  return url;
}

// "mailto:x", "about:blank", "data:…": a scheme of no authority and an opaque
// path, which curl's parser does not take.
std::optional<Url> parse_opaque(std::string_view prepared) {
  const std::string_view scheme = scheme_of(prepared);
  if (scheme.empty()) return std::nullopt;
  const std::string_view rest = prepared.substr(scheme.size() + 1);
  const std::string lower = ascii_lower(scheme);
  if (special_scheme(lower) || rest.starts_with("//")) return std::nullopt;
  Url url;
  url.scheme = lower;
  const auto [main, fragment] = split_fragment(rest);
  const auto question = main.find('?');
  url.path = std::string(main.substr(0, question));
  if (question != std::string_view::npos) url.query = std::string(main.substr(question + 1));
  if (fragment) url.fragment = std::string(*fragment);
  url.text = lower + ":" + std::string(rest);
  return url;
}

Result<Url> parse_prepared(std::string_view prepared) {
  auto handle = parse_hierarchical(prepared);
  if (!handle) {
    if (auto opaque = parse_opaque(prepared)) return *opaque;
    return std::unexpected(handle.error());
  }
  return to_url(handle->get());
}

std::string tuple_origin(const Url& url) {
  const SchemeInfo* info = special_scheme(url.scheme);
  if (!info || info->default_port == 0 || url.host.empty()) return "null";
  const bool ipv6 = url.host.find(':') != std::string::npos;
  std::string origin = url.scheme + "://" + (ipv6 ? "[" + url.host + "]" : url.host);
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  return parse_prepared(prepare(text));
}

bool is_web_url(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return false;
  const auto url = parse_url(trimmed);
  return url && (url->scheme == "http" || url->scheme == "https");
}

Result<std::string> url_origin(std::string_view text) {
  TOLM_TRY(url, parse_url(text));
  // A blob URL has the origin of the URL it wraps; any other scheme without
  // a host-based origin serialises as "null", as a browser does.
  if (url->scheme == "blob") {
    const auto inner = parse_url(url->path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return tuple_origin(*inner);
    return std::string("null");
  }
  return tuple_origin(*url);
}

Result<std::string> url_join(std::string_view base, std::string_view reference) {
  const std::string prepared = prepare(reference);
  if (!scheme_of(prepared).empty()) {
    TOLM_TRY(absolute, parse_prepared(prepared));
    return std::move(absolute->text);
  }
  const std::string prepared_base = prepare(base);
  auto handle = parse_hierarchical(prepared_base);
  if (!handle) {
    // A base with an opaque path takes only a fragment.
    if (auto opaque = parse_opaque(prepared_base); opaque && prepared.starts_with('#')) {
      return std::string(split_fragment(opaque->text).first) + prepared;
    }
    return std::unexpected(handle.error());
  }
  CURLU* h = handle->get();
  std::string encoded = encode_blanks(prepared);
  // curl reads a first part with a colon as a scheme even when it begins with
  // a digit, a dot or a plus ("0a://y", ".d:e"); a browser reads a path, and
  // so does curl once the path begins with "./".
  if (!encoded.empty() &&
      std::string_view("/\\?#").find(encoded.front()) == std::string_view::npos) {
    encoded.insert(0, "./");
  }
  const auto [main, fragment] = split_fragment(encoded);
  // The base's fragment never carries over; left in place, it also makes curl
  // lose the query of a "?x" reference.
  if (auto rc = set_fragment(h, std::nullopt)) return curl_error(rc);
  // curl drops the last path segment of the base for an empty reference or a
  // bare fragment; a browser keeps the base's path and query, so those two
  // cases only replace the fragment.
  if (!main.empty()) {
    if (auto rc = curl_url_set(h, CURLUPART_URL, std::string(main).c_str(), kSetFlags)) {
      return curl_error(rc);
    }
  }
  if (auto rc = set_fragment(h, fragment)) return curl_error(rc);
  if (auto rc = normalise(h)) return curl_error(rc);
  TOLM_TRY(joined, read_address_again(std::move(*handle), {}));
  TOLM_TRY(url, to_url(joined->get()));
  return std::move(url->text);
}

}  // namespace tolm::base
