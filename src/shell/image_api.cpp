/*
 * Implements the page API's image commands. A page makes an image from raw RGBA pixels, from
 * encoded bytes or from a file path; each is stored as an ImageResource in the page's resource
 * table under the calling window's label, and the call answers with what the table's add returns.
 * rgba and size read a stored image back by that id. File reads are allowed only inside the app's
 * own folders, the default resource folder and whatever the window's user picked in a dialog
 * (PickedPaths). from_bytes and from_path run as tasks; the other three run inline.
 */
#include "shell/image_api.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "platform/image_codec.hpp"
#include "shell/app.hpp"
#include "shell/dialog_api.hpp"
#include "shell/framework_commands.hpp"
#include "shell/notifications.hpp"

namespace tolm::shell {

namespace {

// Upper bound on each side of an image built with new; at 8192×8192 the RGBA buffer is 268435456
// bytes.
constexpr int kMaxSide = 8192;

// Compares whole path components rather than string prefixes. With folder /a/b, the file
// /a/b/c.png passes, because the mismatch reaches the end of root; /a/bc/x.png fails at the
// component bc. The file should already be canonical, as from_path makes it.
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& file) {
  std::error_code error;
  const auto root = std::filesystem::weakly_canonical(folder, error);
  // An empty root would count as a prefix of every file, so it is refused along with a resolution
  // error.
  if (error || root.empty()) return false;
  const auto [root_end, file_end] =
      std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end();
}

Answer add_image(App& app, const FrameworkCall& call, platform::Image image) {
  return base::Json(
      page_resources(app).add(call.label, std::make_shared<ImageResource>(std::move(image))));
}

// Arguments are read in order, and the first missing or malformed one answers with its own error.
Answer new_body(App& app, const FrameworkCall& call) {
  auto rgba = call.args.bytes("rgba");
  if (!rgba) return std::unexpected(rgba.error());
  auto width = call.args.u32("width");
  if (!width) return std::unexpected(width.error());
  auto height = call.args.u32("height");
  if (!height) return std::unexpected(height.error());
  if (*width == 0 || *height == 0 || *width > kMaxSide || *height > kMaxSide) {
    return fail("Недопустимый размер изображения {}×{}", *width, *height);
  }
  // The sides are already bounded above, so the size_t product stays small. For example, 2×3 needs
  // 2*3*4 = 24 bytes, and any other length is refused.
  if (rgba->size() != static_cast<std::size_t>(*width) * *height * 4) {
    return fail("Данных {} байт, а для {}×{} нужно {}", rgba->size(), *width, *height,
                static_cast<std::size_t>(*width) * *height * 4);
  }
  platform::Image image;
  image.width = static_cast<int>(*width);
  image.height = static_cast<int>(*height);
  image.rgba.assign(rgba->begin(), rgba->end());
  return add_image(app, call, std::move(image));
}

// The cap is checked before decoding, so oversized input never reaches the codec.
Answer decoded(App& app, const FrameworkCall& call, std::string_view bytes) {
  if (bytes.size() > kMaxImageFileBytes) {
    return fail("Изображение больше {} байт", kMaxImageFileBytes);
  }
  auto image = platform::decode_image(bytes);
  if (!image) return std::unexpected(image.error());
  return add_image(app, call, std::move(*image));
}

Answer from_bytes_body(App& app, const FrameworkCall& call) {
  auto bytes = call.args.bytes("bytes");
  if (!bytes) return std::unexpected(bytes.error());
  return decoded(app, call, *bytes);
}

Answer from_path_body(App& app, const FrameworkCall& call) {
  auto path = call.args.text("path");
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  // canonical resolves symlinks and "..", and fails for a missing file, so the folder check sees
  // where the file really is.
  const auto file = std::filesystem::canonical(*path, error);
  if (error) return fail("Чтение {}: {}", *path, base::system_error_text(error));
  if (!page_may_read(app, call.label, file)) {
    return fail("Чтение {}: файл вне папок, доступных странице", *path);
  }
  const auto size = std::filesystem::file_size(file, error);
  if (error) return fail("Чтение {}: {}", *path, base::system_error_text(error));
  // The size is checked on disk before reading, so a large file is never read whole; decoded then
  // checks the bytes read as well.
  if (size > kMaxImageFileBytes) return fail("Изображение больше {} байт", kMaxImageFileBytes);
  auto bytes = base::read_file(file);
  if (!bytes) return fail("Чтение {}", bytes.error());
  return decoded(app, call, *bytes);
}

Answer rgba_body(App& app, const FrameworkCall& call) {
  auto rid = call.args.u32("rid");
  if (!rid) return std::unexpected(rid.error());
  auto image = image_of(app, call.label, *rid);
  if (!image) return std::unexpected(image.error());
  // Answers with the whole pixel buffer of a copy of the stored image.
  return base::Json(image->rgba);
}

Answer size_body(App& app, const FrameworkCall& call) {
  auto rid = call.args.u32("rid");
  if (!rid) return std::unexpected(rid.error());
  auto image = image_of(app, call.label, *rid);
  if (!image) return std::unexpected(image.error());
  return base::Json{{"width", image->width}, {"height", image->height}};
}

}  // namespace

// Any error from the resource table's lookup by label and rid passes through unchanged.
Result<platform::Image> image_of(App& app, const std::string& label, std::uint32_t rid) {
  auto resource = page_resources(app).get<ImageResource>(label, rid);
  if (!resource) return std::unexpected(resource.error());
  return (*resource)->image;
}

// The app's own folders are readable by any window. Picked paths count only for the window that
// picked them, so one window's choices do not open files to another.
bool page_may_read(App& app, const std::string& label, const std::filesystem::path& file) {
  for (const auto& folder :
       {base::app_data_dir(), base::app_log_dir(), base::xdg_config_home() / base::kAppIdentifier,
        base::xdg_cache_home() / base::kAppIdentifier, default_resource_dir()}) {
    if (is_within(folder, file)) return true;
  }
  const auto* picked = app.states.find<PickedPaths>();
  return picked != nullptr && picked->allows(label, file);
}

std::vector<FrameworkCommand> image_module_commands() {
  return {
      {"plugin:image|from_bytes", Runs::task, &from_bytes_body},
      {"plugin:image|from_path", Runs::task, &from_path_body},
      {"plugin:image|new", Runs::inline_, &new_body},
      {"plugin:image|rgba", Runs::inline_, &rgba_body},
      {"plugin:image|size", Runs::inline_, &size_body},
  };
}

}  // namespace tolm::shell
