#pragma once
// Decoding pictures (PNG, JPEG, ICO, …) into RGBA pixels and scaling them.
// Works without a display.
#include <cstddef>
#include <limits>
#include <string_view>

#include "base/result.hpp"
#include "platform/tray.hpp"

namespace tolm::platform {

// Errors name what is wrong with the bytes, in the decoder's words. A picture
// whose header gives a side above 8192 points, or more than `max_rgba_bytes`
// of pixels, is refused before its pixels are decoded.
Result<Image> decode_image(std::string_view bytes,
                           std::size_t max_rgba_bytes = std::numeric_limits<std::size_t>::max());

// The picture at another size; the same picture when the size is its own.
Result<Image> scale_image(const Image& image, int width, int height);

}  // namespace tolm::platform
