// Pictures through GdkPixbuf's loaders, which need no display.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "platform/image_codec.hpp"

namespace tolm::platform {

namespace {

// Pictures larger than this are refused before their pixels are made.
constexpr int kMaxSide = 8192;

Image image_of(GdkPixbuf* source) {
  g_autoptr(GdkPixbuf) rgba = gdk_pixbuf_get_has_alpha(source)
                                  ? GDK_PIXBUF(g_object_ref(source))
                                  : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.rgba.resize(row * image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + y * row, pixels + static_cast<std::size_t>(y) * stride, row);
  }
  return image;
}

std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

void refuse_large(GdkPixbufLoader* loader, gint width, gint height, gpointer refused) {
  if (width > kMaxSide || height > kMaxSide) {
    *static_cast<bool*>(refused) = true;
    // A size of 0 stops the loader; a smaller size would not, as some loaders
    // make the pixels at full size first and scale them after.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

}  // namespace

Result<Image> decode_image(std::string_view bytes) {
  if (bytes.empty()) return fail("пустое изображение");
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  bool refused = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(&refuse_large), &refused);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(
      loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
  if (refused) {
    if (error) g_error_free(error);
    if (close_error) g_error_free(close_error);
    return fail("изображение больше {} точек по стороне", kMaxSide);
  }
  if (!written)
    return fail("изображение не прочитано: {}", error_text(error, "неизвестный формат"));
  if (!closed) {
    return fail("изображение не прочитано: {}", error_text(close_error, "неизвестный формат"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) return fail("изображение не прочитано: неизвестный формат");
  return image_of(pixbuf);
}

Result<Image> scale_image(const Image& image, int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    return fail("недопустимый размер изображения {}×{}", width, height);
  }
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return fail("неверное изображение");
  }
  if (image.width == width && image.height == height) return image;
  g_autoptr(GBytes) bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  g_autoptr(GdkPixbuf) source = gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  if (!source) return fail("неверное изображение");
  g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(source, width, height, GDK_INTERP_BILINEAR);
  if (!scaled) return fail("изображение не масштабировано");
  return image_of(scaled);
}

}  // namespace tolm::platform
