#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding), strict on reading.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::base {

std::string base64_encode(std::string_view bytes);

// Refuses characters outside the alphabet, white space, missing or extra
// padding, non-zero trailing bits and trailing data.
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace tolm::base
