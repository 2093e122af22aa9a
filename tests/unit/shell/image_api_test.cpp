// The image module: pictures by id from pixels, from picture bytes and from
// files a page may read; the resource table they live in.
#include "shell/page_api/image_api.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "base/paths.hpp"
#include "page_api_fixture.hpp"
#include "platform/image_codec.hpp"
#include "shell/page_api/dialog_api.hpp"
#include "support/temp_dir.hpp"

namespace tolm::shell {
namespace {

using base::Json;

// Bytes as the page sends them.
Json base64_of(std::string_view bytes) {
  return Json(base::base64_encode(bytes));
}

// A grey PNG of that size, its rows all black; or, with `rows` short of the
// height, one whose pixel data ends early.
std::string grey_png(std::uint32_t width, std::uint32_t height,
                     std::optional<std::uint32_t> rows = std::nullopt) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const auto chunk = [&](std::string_view type, const std::string& data) {
    std::string body = std::string(type) + data;
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  const std::string raw(static_cast<std::size_t>(width + 1) * rows.value_or(height), '\0');
  std::string packed(compressBound(raw.size()), '\0');
  uLongf packed_size = packed.size();
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                     reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  png += chunk("IHDR", be32(width) + be32(height) + std::string{8, 0, 0, 0, 0});
  png += chunk("IDAT", packed);
  if (!rows) png += chunk("IEND", "");
  return png;
}

class ImageApiTest : public test::PageApiTest {
 protected:
  std::string icon_png() { return app->context->assets.get("/icon.png").value(); }
};

TEST_F(ImageApiTest, PixelsMakeAnImageWhoseSizeAndPixelsReadBack) {
  const Json rid = ok("plugin:image|new", {{"rgba", "/wAA/wD/AIA="}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}), Json({{"width", 2}, {"height", 1}}));
  // The pixels come back as the Base64 text they went as.
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), "/wAA/wD/AIA=");
  // Another window does not hold it.
  EXPECT_EQ(error_in("splash", "plugin:image|size", {{"rid", rid}}),
            "Ресурс " + rid.dump() + " не найден");
  EXPECT_EQ(ok("plugin:resources|close", {{"rid", rid}}), Json(nullptr));
  EXPECT_EQ(error("plugin:image|size", {{"rid", rid}}), "Ресурс " + rid.dump() + " не найден");
  EXPECT_EQ(error("plugin:resources|close", {{"rid", rid}}), "Ресурс " + rid.dump() + " не найден");
}

TEST_F(ImageApiTest, WrongPixelsAreRefused) {
  EXPECT_EQ(error("plugin:image|new", {{"rgba", base64_of("\1\2\3")}, {"width", 1}, {"height", 1}}),
            "Данных 3 байт, а для 1×1 нужно 4");
  EXPECT_EQ(error("plugin:image|new", {{"rgba", ""}, {"width", 0}, {"height", 1}}),
            "Недопустимый размер изображения 0×1");
}

TEST_F(ImageApiTest, BytesTravelAsBase64AndAreCappedBeforeTheyAreDecoded) {
  // The largest picture file or pixels a call takes, one byte more, and the
  // text of that many bytes (which is never decoded).
  const std::string largest(kMaxImageBytes, '\x7f');
  const std::string over_text((kMaxImageBytes / 3 + 1) * 4 + 4, 'A');
  const auto too_large = [](std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`: больше 33554432 байт", key, command);
  };
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"plugin:image|from_bytes",
       {{"bytes", over_text}},
       too_large("bytes", "plugin:image|from_bytes")},
      {"plugin:image|from_bytes",
       {{"bytes", base64_of(largest + '\x7f')}},
       too_large("bytes", "plugin:image|from_bytes")},
      {"plugin:image|new",
       {{"rgba", over_text}, {"width", 4096}, {"height", 2049}},
       too_large("rgba", "plugin:image|new")},
      // A list of numbers, the form bytes once took, is refused by its type.
      {"plugin:image|new",
       {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `plugin:image|new`: invalid type: sequence, expected "
       "Base64 text"},
      {"plugin:image|from_bytes",
       {{"bytes", "AQID BA=="}},
       "invalid args `bytes` for command `plugin:image|from_bytes`: некорректный Base64: длина "
       "не кратна 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, c.args), c.error) << c.command;
  }
  EXPECT_EQ(page_resources(*app).size("main"), 0u);

  // At the cap, pixels go in and come back byte for byte.
  const Json rid =
      ok("plugin:image|new", {{"rgba", base64_of(largest)}, {"width", 4096}, {"height", 2048}});
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), base64_of(largest));
}

TEST_F(ImageApiTest, PictureBytesAreDecoded) {
  const Json rid =
      ok_in(test::kGameLabel, "plugin:image|from_bytes", {{"bytes", base64_of(icon_png())}});
  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:image|size", {{"rid", rid}}),
            Json({{"width", 256}, {"height", 256}}));
  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:image|rgba", {{"rid", rid}}).get<std::string>().size(),
            (256u * 256u * 4u + 2) / 3 * 4);
  EXPECT_TRUE(error("plugin:image|from_bytes", {{"bytes", base64_of("\1\2\3")}})
                  .starts_with("изображение не прочитано: "));
}

TEST_F(ImageApiTest, APageReadsOnlyTheAppsFoldersAndWhatItsUserChose) {
  const auto own = base::app_data_dir() / "pictures/logo.png";
  test::write_file(own, icon_png());
  EXPECT_TRUE(ok("plugin:image|from_path", {{"path", own.string()}}).is_number_unsigned());

  test::TempDir elsewhere;
  const auto user_file = elsewhere.path() / "photo.png";
  test::write_file(user_file, icon_png());
  EXPECT_EQ(error("plugin:image|from_path", {{"path", user_file.string()}}),
            "Чтение " + user_file.string() + ": файл вне папок, доступных странице");
  // A link inside the app's folder to a file outside it counts as outside.
  std::filesystem::create_symlink(user_file, base::app_data_dir() / "link.png");
  EXPECT_EQ(
      error("plugin:image|from_path", {{"path", (base::app_data_dir() / "link.png").string()}}),
      "Чтение " + (base::app_data_dir() / "link.png").string() +
          ": файл вне папок, доступных странице");

  // Chosen in a dialog of main: main may read it, the game window may not.
  app->states.obtain<PickedPaths>().add("main", elsewhere.path());
  EXPECT_TRUE(ok("plugin:image|from_path", {{"path", user_file.string()}}).is_number_unsigned());
  EXPECT_EQ(error_in(test::kGameLabel, "plugin:image|from_path", {{"path", user_file.string()}}),
            "Чтение " + user_file.string() + ": файл вне папок, доступных странице");
  // A new document in main forgets what its user chose.
  ASSERT_TRUE(desktop.fake("main")->reload());
  EXPECT_EQ(error("plugin:image|from_path", {{"path", user_file.string()}}),
            "Чтение " + user_file.string() + ": файл вне папок, доступных странице");

  EXPECT_TRUE(error("plugin:image|from_path", {{"path", (elsewhere.path() / "none.png").string()}})
                  .starts_with("Чтение " + (elsewhere.path() / "none.png").string() + ": "));

  // Outside its folders a page learns nothing of what exists: one refusal
  // for a missing file, an unreadable one, a folder, a relative path and a
  // climb out of an allowed folder.
  const auto climb = (base::app_data_dir() / "../../../../etc/shadow").string();
  for (const std::string& path : std::vector<std::string>{
           "/etc/no-such-file", "/etc/shadow", "/etc", "logo.png", "pictures/logo.png", climb}) {
    EXPECT_EQ(error_in(test::kGameLabel, "plugin:image|from_path", {{"path", path}}),
              "Чтение " + path + ": файл вне папок, доступных странице");
  }
  // Inside them a missing file is told as such.
  const auto missing = (base::app_data_dir() / "none.png").string();
  EXPECT_EQ(
      error("plugin:image|from_path", {{"path", missing}}),
      "Чтение " + missing + ": " +
          base::system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST_F(ImageApiTest, APictureTooLargeIsRefusedByItsHeaderBeforeItsPixels) {
  // Only the start of the pixel data is there: the header alone decides.
  EXPECT_EQ(error("plugin:image|from_bytes", {{"bytes", base64_of(grey_png(20000, 20000, 4))}}),
            "изображение больше 8192 точек по стороне");
  EXPECT_EQ(error("plugin:image|from_bytes", {{"bytes", base64_of(grey_png(8192, 4097, 4))}}),
            "изображение 8192×4097 не помещается в 67108864 байт");
  EXPECT_EQ(page_resources(*app).size("main"), 0u);
  // A picture that fits is decoded whole.
  const Json rid = ok("plugin:image|from_bytes", {{"bytes", base64_of(grey_png(64, 32))}});
  EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}), Json({{"width", 64}, {"height", 32}}));
}

TEST_F(ImageApiTest, AWindowsPicturesShareOneBudget) {
  // Four pictures of 16 MiB of pixels fill a window's 64 MiB.
  const auto file = base::app_data_dir() / "big.png";
  test::write_file(file, grey_png(2048, 2048));
  std::vector<Json> rids;
  for (int i = 0; i < 4; ++i) {
    rids.push_back(ok_in(test::kGameLabel, "plugin:image|from_path", {{"path", file.string()}}));
  }
  EXPECT_EQ(page_resources(*app).bytes_left(test::kGameLabel), 0u);
  EXPECT_EQ(error_in(test::kGameLabel, "plugin:image|from_path", {{"path", file.string()}}),
            "изображение 2048×2048 не помещается в 0 байт");
  EXPECT_EQ(error_in(test::kGameLabel, "plugin:image|new",
                     {{"rgba", "AQIDBA=="}, {"width", 1}, {"height", 1}}),
            "Окну game-chess не хватает памяти для изображений: нужно 4 байт, осталось 0");
  // Another window has its own; a closed picture gives its bytes back.
  ok("plugin:image|from_path", {{"path", file.string()}});
  ok_in(test::kGameLabel, "plugin:resources|close", {{"rid", rids.back()}});
  ok_in(test::kGameLabel, "plugin:image|from_path", {{"path", file.string()}});
  // A new document starts with the whole budget.
  ASSERT_TRUE(desktop.fake(test::kGameLabel)->reload());
  EXPECT_EQ(page_resources(*app).bytes_left(test::kGameLabel), kMaxPageResourceBytes);
}

TEST_F(ImageApiTest, ANewDocumentDropsTheWindowsResources) {
  const Json rid = ok("plugin:image|new", {{"rgba", "AAAAAA=="}, {"width", 1}, {"height", 1}});
  ok_in(test::kGameLabel, "plugin:image|new", {{"rgba", "AAAAAA=="}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(page_resources(*app).size("main"), 1u);
  ASSERT_TRUE(desktop.fake("main")->navigate("https://tolm.example/other"));
  EXPECT_EQ(page_resources(*app).size("main"), 0u);
  EXPECT_EQ(page_resources(*app).size(test::kGameLabel), 1u);
  EXPECT_EQ(error("plugin:image|size", {{"rid", rid}}), "Ресурс " + rid.dump() + " не найден");
}

TEST(ImageCodec, DecodesAndScalesAndRefusesNonsense) {
  platform::Image image{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 0}};
  auto scaled = platform::scale_image(image, 4, 4);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width, 4);
  EXPECT_EQ(scaled->rgba.size(), 64u);
  EXPECT_EQ(platform::scale_image(image, 2, 2).value(), image);
  EXPECT_FALSE(platform::scale_image(image, 0, 4));
  EXPECT_FALSE(platform::scale_image(platform::Image{3, 3, {1}}, 4, 4));
  EXPECT_EQ(platform::decode_image("").error(), "пустое изображение");
}

// The peak resident memory of this process since the last reset, in bytes.
std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

TEST(ImageCodec, APictureTooLargeIsRefusedBeforeItsPixelsAreMade) {
  // GIFs of a few bytes whose canvas is over the limit; made, their pixels
  // would take more than 256 MiB.
  const auto gif = [](std::uint16_t width, std::uint16_t height) {
    std::string bytes = "GIF89a";
    for (const std::uint16_t side : {width, height}) {
      bytes += static_cast<char>(side & 0xff);
      bytes += static_cast<char>(side >> 8);
    }
    bytes += std::string("\x80\x00\x00\xff\x00\x00\x00\x00\xff", 9);
    bytes += std::string(",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 16);
    return bytes;
  };
  for (const auto& [width, height] :
       {std::pair<std::uint16_t, std::uint16_t>{8193, 8193}, {9000, 7500}}) {
    reset_peak_memory();
    const std::uint64_t before = peak_memory();
    const auto image = platform::decode_image(gif(width, height));
    ASSERT_FALSE(image) << width << "x" << height;
    EXPECT_EQ(image.error(), "изображение больше 8192 точек по стороне");
    EXPECT_LT(peak_memory() - before, 64u << 20) << width << "x" << height;
  }
}

}  // namespace
}  // namespace tolm::shell
