/*
 * Makes pictures for a page's window from raw RGBA pixels, from the bytes of an encoded file, or
 * from a file path, and answers their pixels or size. Each body reads its arguments from the
 * CommandCall, bounds the sizes, and hands the image to the window's page_resources table, whose
 * rid names the picture in later calls. Reading a path goes through page_may_read twice: once on
 * the path as written, and again on the path with links resolved. image_of and page_may_read are
 * also used outside this file; the menu module, for one, takes icons through image_of.
 */
#include "shell/page_api/image_api.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/paths.hpp"
#include "platform/image_codec.hpp"
#include "platform/self_process.hpp"
#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/page_api/dialog_api.hpp"

namespace tolm::shell {

namespace {

// Bounds each side on its own. The byte cap of a call still binds first: 4096×2048×4 is 33,554,432
// bytes, exactly kMaxImageBytes, while 8192×8192×4 would be eight times that.
constexpr int kMaxSide = 8192;

// Compares whole path components, not characters: root "/a/b" holds "/a/b/c" and "/a/b" itself,
// but not "/a/bc". An empty root holds nothing.
bool starts_with(const std::filesystem::path& root, const std::filesystem::path& file) {
  if (root.empty()) return false;
  const auto [root_end, file_end] =
      std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end();
}

// The folder as written or as it really is: a path the page gives is first
// judged as written, before anything on the disk is looked at.
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& file) {
  // Only the folder is normalised here. The file arrives already normalised, or canonical, from
  // the callers.
  if (starts_with(folder.lexically_normal(), file)) return true;
  std::error_code error;
  // weakly_canonical resolves links in the part of the folder that exists. If that fails, the
  // folder simply holds nothing.
  const auto root = std::filesystem::weakly_canonical(folder, error);
  return !error && starts_with(root, file);
}

// The resource table may refuse the picture, and TOLM_TRY passes that failure on. On success the
// answer is the bare rid number.
Answer add_image(App& app, const CommandCall& call, platform::Image image) {
  TOLM_TRY(rid,
           page_resources(app).add(call.label, std::make_shared<ImageResource>(std::move(image))));
  return base::Json(*rid);
}

Answer new_body(App& app, const CommandCall& call) {
  TOLM_TRY(width, call.args.u32("width"));
  TOLM_TRY(height, call.args.u32("height"));
  // Width and height are refused before the pixel bytes are read. Zero on either side is refused
  // too.
  if (*width == 0 || *height == 0 || *width > kMaxSide || *height > kMaxSide) {
    return fail("Недопустимый размер изображения {}×{}", *width, *height);
  }
  TOLM_TRY(rgba, call.args.bytes("rgba", kMaxImageBytes));
  // The product is computed in size_t, so 8192×8192×4 cannot overflow. A 2×3 picture needs exactly
  // 24 bytes; any other count fails.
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

Answer decoded(App& app, const CommandCall& call, std::string_view bytes) {
  // Encoded bytes are refused before the decoder sees them. The window's remaining budget then
  // limits the decoded pixels as well.
  if (bytes.size() > kMaxImageBytes) return fail("Изображение больше {} байт", kMaxImageBytes);
  // The window's budget bounds the pixels before they are decoded.
  TOLM_TRY(image, platform::decode_image(bytes, page_resources(app).bytes_left(call.label)));
  return add_image(app, call, std::move(*image));
}

Answer from_bytes_body(App& app, const CommandCall& call) {
  TOLM_TRY(bytes, call.args.bytes("bytes", kMaxImageBytes));
  return decoded(app, call, *bytes);
}

Answer from_path_body(App& app, const CommandCall& call) {
  TOLM_TRY(path, call.args.path("path"));
  // Outside the page's folders nothing is looked up, so that the answer does
  // not tell which files exist there.
  const std::filesystem::path asked(*path);
  // Relative paths are refused. The normal form folds "..", so "/x/../y" is judged as "/y" before
  // the disk is touched.
  if (!asked.is_absolute() || !page_may_read(app, call.label, asked.lexically_normal())) {
    return fail("Чтение {}: файл вне папок, доступных странице", *path);
  }
  std::error_code error;
  // canonical needs the file to exist and resolves every link. This error text reaches the page
  // only after the path as written has passed.
  const auto file = std::filesystem::canonical(asked, error);
  if (error) return fail("Чтение {}: {}", *path, base::system_error_text(error));
  // A second check on the real path refuses a link inside an allowed folder that points outside
  // it.
  if (!page_may_read(app, call.label, file)) {
    return fail("Чтение {}: файл вне папок, доступных странице", *path);
  }
  // The size is checked before reading, so an oversized file is never loaded.
  const auto size = std::filesystem::file_size(file, error);
  if (error) return fail("Чтение {}: {}", *path, base::system_error_text(error));
  if (size > kMaxImageBytes) return fail("Изображение больше {} байт", kMaxImageBytes);
  auto bytes = base::read_file(file);
  if (!bytes) return fail("Чтение {}", bytes.error());
  return decoded(app, call, *bytes);
}

// The pixels as Base64 text, made off the event loop: a JSON array of one
// number per byte would cost many times the picture.
Answer rgba_body(App& app, const CommandCall& call) {
  TOLM_TRY(rid, call.args.u32("rid"));
  TOLM_TRY(resource, page_resources(app).get<ImageResource>(call.label, *rid));
  // The lookup is scoped to the caller's window label, so one window cannot read another's rid.
  const auto& rgba = (*resource)->image.rgba;
  return base::Json(base::base64_encode(
      std::string_view(reinterpret_cast<const char*>(rgba.data()), rgba.size())));
}

Answer size_body(App& app, const CommandCall& call) {
  TOLM_TRY(rid, call.args.u32("rid"));
  TOLM_TRY(image, image_of(app, call.label, *rid));
  return base::Json{{"width", image->width}, {"height", image->height}};
}

}  // namespace

// Returns a copy of the stored image, because the resource's image is const and stays in the
// table.
Result<platform::Image> image_of(App& app, const std::string& label, std::uint32_t rid) {
  TOLM_TRY(resource, page_resources(app).get<ImageResource>(label, rid));
  return (*resource)->image;
}

bool page_may_read(App& app, const std::string& label, const std::filesystem::path& file) {
  // The application's own data, log, config and cache folders and the program folder are readable
  // by every window.
  for (const auto& folder :
       {base::app_data_dir(), base::app_log_dir(), base::xdg_config_home() / base::kAppIdentifier,
        base::xdg_cache_home() / base::kAppIdentifier, platform::program_dir()}) {
    if (is_within(folder, file)) return true;
  }
  // Without a PickedPaths state, only the fixed folders above are allowed.
  const auto* picked = app.states.find<PickedPaths>();
  return picked != nullptr && picked->allows(label, file);
}

// Only size runs inline. The other commands decode, read files or encode Base64, so they run as
// tasks.
std::vector<Command> image_module_commands() {
  return {
      {"plugin:image|from_bytes", Runs::task, &from_bytes_body},
      {"plugin:image|from_path", Runs::task, &from_path_body},
      // Decoding the pixels' text is kept off the event loop.
      {"plugin:image|new", Runs::task, &new_body},
      {"plugin:image|rgba", Runs::task, &rgba_body},
      {"plugin:image|size", Runs::inline_, &size_body},
  };
}

}  // namespace tolm::shell
