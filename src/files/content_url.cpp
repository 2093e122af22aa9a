/*
 * Builds content-server URLs from keys that are percent-encoded byte by byte, keeping unreserved
 * ASCII and '/' so a key's path separators stay separators.
 */
#include "files/content_url.hpp"

namespace tolm::files {

namespace {

bool is_kept(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
         byte == '/';
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

void percent_encode_key(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_kept(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      // The high nibble then the low nibble pick the digits: a space (0x20) becomes "%20", and
      // 0xE9 becomes "%E9".
      out += kHex[byte & 0x0F];
    }
  }
}

std::string encode_marker(std::string_view marker) {
  std::string encoded;
  encoded.reserve(marker.size());
  percent_encode_key(encoded, marker);
  return encoded;
}

std::string client_file_url(std::string_view client_url, std::string_view path_key) {
  // A base such as "base//" is cut to "base" before one '/' is added, so the result never holds a
  // doubled slash.
  std::string url(without_trailing_slashes(client_url));
  url += '/';
  percent_encode_key(url, path_key);
  return url;
}

}  // namespace tolm::files
