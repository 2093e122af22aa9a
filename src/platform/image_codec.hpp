#pragma once
// Decoding pictures (PNG, JPEG, ICO, …) into RGBA pixels and scaling them.
// Works without a display.
#include <string_view>

#include "base/result.hpp"
#include "platform/tray.hpp"

namespace tolm::platform {

// Errors name what is wrong with the bytes, in the decoder's words.
Result<Image> decode_image(std::string_view bytes);

// The picture at another size; the same picture when the size is its own.
Result<Image> scale_image(const Image& image, int width, int height);

}  // namespace tolm::platform
