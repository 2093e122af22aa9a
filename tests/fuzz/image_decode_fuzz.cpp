// Picture decoding (GdkPixbuf's loaders, no display): a picture that decodes
// has sides of 1 to 8192 points and four bytes per point; scaled to its own
// size it is itself; scaled to another size it has that size.
#include "fuzz_support.hpp"
#include "platform/image_codec.hpp"

using namespace tolm;

namespace {

constexpr int kLongestSide = 8192;

bool well_formed(const platform::Image& image) {
  return image.width >= 1 && image.height >= 1 && image.width <= kLongestSide &&
         image.height <= kLongestSide &&
         image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto image = platform::decode_image(fuzz::as_text(data, size));
  if (!image) {
    fuzz::require(!image.error().empty(), "a refusal says why");
    return 0;
  }
  const std::string sides =
      fmt::format("{}x{}, {} bytes", image->width, image->height, image->rgba.size());
  fuzz::require(well_formed(*image), "a decoded picture has sides in range and all its points",
                sides);

  const auto same = platform::scale_image(*image, image->width, image->height);
  fuzz::require(same && *same == *image, "scaled to its own size a picture is itself", sides);
  // Small sizes only: the picture itself may be large.
  const int width = image->width % 17 + 1;
  const int height = image->height % 13 + 1;
  const auto scaled = platform::scale_image(*image, width, height);
  fuzz::require(
      scaled && scaled->width == width && scaled->height == height && well_formed(*scaled),
      "scaled to another size a picture has that size",
      sides + fmt::format(" to {}x{}", width, height));
  return 0;
}
