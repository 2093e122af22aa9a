// Pictures through GdkPixbuf's loaders, which need no display.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/image_codec.hpp"

namespace tolm::platform {

namespace {

// Pictures larger than this are refused before their pixels are made.
constexpr int kMaxSide = 8192;

// Converts a pixbuf to tightly packed RGBA. A pixbuf without alpha is first copied with an opaque
// alpha channel added; one that has alpha is only referenced, and g_autoptr releases it either
// way.
Image image_of(GdkPixbuf* source) {
  g_autoptr(GdkPixbuf) rgba = gdk_pixbuf_get_has_alpha(source)
                                  ? GDK_PIXBUF(g_object_ref(source))
                                  : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  // Rows are copied one at a time because the pixbuf's rowstride may pad each row. For example,
  // width 3 gives 12 bytes per packed row, while the stride can be larger.
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.rgba.resize(row * image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + y * row, pixels + static_cast<std::size_t>(y) * stride, row);
  }
  return image;
}

// Takes ownership of `error` and frees it. The fallback text is used when there is no error or the
// error has no message.
std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// What the header said, and whether that is too large.
struct Header {
  // The caller's RGBA budget; width × height × 4 is checked against it.
  std::size_t max_bytes = 0;
  int width = 0;
  int height = 0;
  bool too_wide = false;
  bool too_heavy = false;
};

// Runs on the loader's size-prepared signal, once the header has given the size. Example with
// max_bytes of 4 MiB: 1024×1024 needs exactly 4 MiB and passes, 1025×1024 is too heavy, and
// 9000×10 is too wide regardless of bytes.
void refuse_large(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto& header = *static_cast<Header*>(data);
  header.width = width;
  header.height = height;
  header.too_wide = width > kMaxSide || height > kMaxSide;
  // too_heavy is computed only when both sides are at most 8192, so the product stays far within
  // size_t.
  header.too_heavy =
      !header.too_wide && static_cast<std::size_t>(width) * height * 4 > header.max_bytes;
  // A size of 0 stops the loader; a smaller size would not, as some loaders
  // make the pixels at full size first and scale them after.
  if (header.too_wide || header.too_heavy) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

Result<Image> decode_image(std::string_view bytes, std::size_t max_rgba_bytes) {
  // An empty input fails before any loader is made.
  if (bytes.empty()) return fail("пустое изображение");
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  Header header{max_rgba_bytes};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(&refuse_large), &header);
  const auto refusal = [&header]() -> std::optional<std::string> {
    if (header.too_wide) return fmt::format("изображение больше {} точек по стороне", kMaxSide);
    if (header.too_heavy) {
      return fmt::format("изображение {}×{} не помещается в {} байт", header.width, header.height,
                         header.max_bytes);
    }
    return std::nullopt;
  };
  // Fed in pieces so that the header is judged before the pixels are decoded.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  GError* error = nullptr;
  bool written = true;
  // The loop stops after the first failed write, and refusal is checked after every piece. A
  // header found too large in the first piece therefore ends decoding without feeding the rest.
  // For example, 150 KiB is fed as 64, 64 and 22 KiB.
  for (std::size_t at = 0; at < bytes.size() && written; at += kPiece) {
    const std::size_t size = std::min(kPiece, bytes.size() - at);
    written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at),
                                      size, &error);
    if (auto refused = refusal()) {
      // A write error may come together with the refusal. The refusal's message is returned and
      // the error is freed.
      if (error != nullptr) g_error_free(error);
      (void)gdk_pixbuf_loader_close(loader, nullptr);
      return std::unexpected(std::move(*refused));
    }
  }
  GError* close_error = nullptr;
  // The loader is closed in every case. Its close error is collected only when writing succeeded,
  // because after a failed write the write error is the one reported.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
  if (!written)
    return fail("изображение не прочитано: {}", error_text(error, "неизвестный формат"));
  // For small inputs the header may be seen only at close, so refusal is checked again before the
  // close result is looked at.
  if (auto refused = refusal()) {
    if (close_error != nullptr) g_error_free(close_error);
    return std::unexpected(std::move(*refused));
  }
  if (!closed) {
    return fail("изображение не прочитано: {}", error_text(close_error, "неизвестный формат"));
  }
  // The pixbuf belongs to the loader, so image_of copies its pixels before the loader is released
  // at the end of the scope.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) return fail("изображение не прочитано: неизвестный формат");
  return image_of(pixbuf);
}

// Target sides must be from 1 to 8192, and the source must hold exactly width × height × 4 bytes.
// An image already at the target size is returned as a copy without going through GdkPixbuf.
Result<Image> scale_image(const Image& image, int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    return fail("недопустимый размер изображения {}×{}", width, height);
  }
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return fail("неверное изображение");
  }
  if (image.width == width && image.height == height) return image;
  // The pixels are copied into GBytes so the pixbuf can wrap them as 8-bit RGBA with a packed
  // stride of width × 4.
  g_autoptr(GBytes) bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  g_autoptr(GdkPixbuf) source = gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  if (!source) return fail("неверное изображение");
  // Bilinear scaling; image_of then repacks the result into a packed buffer.
  g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(source, width, height, GDK_INTERP_BILINEAR);
  if (!scaled) return fail("изображение не масштабировано");
  return image_of(scaled);
}

}  // namespace tolm::platform
