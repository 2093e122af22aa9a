#pragma once
// URLs under a client's content server: the listing pages, the manifest and
// each file, with keys percent-encoded so that no key can change the shape of
// the URL it is put into.
#include <string>
#include <string_view>

namespace tolm::files {

// The client URL without its trailing '/' characters.
std::string_view without_trailing_slashes(std::string_view url);

// Appends `bytes` with every byte other than an ASCII letter, digit or one of
// "-._~/" written as '%' and two upper-case hexadecimal digits.
void percent_encode_key(std::string& out, std::string_view bytes);

// The marker of a listing page as it goes into the query.
std::string encode_marker(std::string_view marker);

// "{base}/{encoded path key}": the URL a client file is downloaded from. The
// '/' between path parts stays, every other special byte is encoded.
std::string client_file_url(std::string_view client_url, std::string_view path_key);

}  // namespace tolm::files
