#pragma once
// The image module of the page API: pictures held by id, made from RGBA
// pixels, from the bytes of a picture file, or from a file the page may read
// (the application's own folders, or a file the user chose in a dialog of
// that window).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/tray.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/page_api/page_resources.hpp"

namespace tolm::shell {

struct App;

// The most bytes one call takes: a picture file, or the pixels of `new`.
inline constexpr std::size_t kMaxImageBytes = 32u << 20;

class ImageResource final : public PageResource {
 public:
  explicit ImageResource(platform::Image image) : image(std::move(image)) {}
  std::size_t bytes() const override { return image.rgba.size(); }
  const platform::Image image;
};

// The picture a call names by `rid` in the caller's window.
Result<platform::Image> image_of(App& app, const std::string& label, std::uint32_t rid);

// Whether a page of that window may read the file.
bool page_may_read(App& app, const std::string& label, const std::filesystem::path& file);

// The commands of the module, for the framework command table.
std::vector<Command> image_module_commands();

}  // namespace tolm::shell
