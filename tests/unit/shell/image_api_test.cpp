// The image module: pictures by id from pixels, from picture bytes and from
// files a page may read; the resource table they live in.
#include "shell/image_api.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "page_api_fixture.hpp"
#include "platform/image_codec.hpp"
#include "shell/dialog_api.hpp"
#include "support/temp_dir.hpp"

namespace tolm::shell {
namespace {

using base::Json;

Json byte_array(std::string_view bytes) {
  Json list = Json::array();
  for (const unsigned char c : bytes) list.push_back(c);
  return list;
}

class ImageApiTest : public test::PageApiTest {
 protected:
  std::string icon_png() { return app->context->assets.get("/icon.png").value(); }
};

TEST_F(ImageApiTest, PixelsMakeAnImageWhoseSizeAndPixelsReadBack) {
  const Json rgba = {255, 0, 0, 255, 0, 255, 0, 128};
  const Json rid = ok("plugin:image|new", {{"rgba", rgba}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}), Json({{"width", 2}, {"height", 1}}));
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), rgba);
  // Another window does not hold it.
  EXPECT_EQ(error_in("splash", "plugin:image|size", {{"rid", rid}}),
            "Ресурс " + rid.dump() + " не найден");
  EXPECT_EQ(ok("plugin:resources|close", {{"rid", rid}}), Json(nullptr));
  EXPECT_EQ(error("plugin:image|size", {{"rid", rid}}), "Ресурс " + rid.dump() + " не найден");
  EXPECT_EQ(error("plugin:resources|close", {{"rid", rid}}), "Ресурс " + rid.dump() + " не найден");
}

TEST_F(ImageApiTest, WrongPixelsAreRefused) {
  EXPECT_EQ(error("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}),
            "Данных 3 байт, а для 1×1 нужно 4");
  EXPECT_EQ(error("plugin:image|new", {{"rgba", Json::array()}, {"width", 0}, {"height", 1}}),
            "Недопустимый размер изображения 0×1");
  EXPECT_EQ(error("plugin:image|new", {{"rgba", {256}}, {"width", 1}, {"height", 1}}),
            "invalid args `rgba` for command `plugin:image|new`: invalid value: integer `256`, "
            "expected u8");
}

TEST_F(ImageApiTest, PictureBytesAreDecoded) {
  const Json rid =
      ok_in(test::kGameLabel, "plugin:image|from_bytes", {{"bytes", byte_array(icon_png())}});
  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:image|size", {{"rid", rid}}),
            Json({{"width", 256}, {"height", 256}}));
  EXPECT_EQ(ok_in(test::kGameLabel, "plugin:image|rgba", {{"rid", rid}}).size(), 256u * 256u * 4u);
  EXPECT_TRUE(error("plugin:image|from_bytes", {{"bytes", {1, 2, 3}}})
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
  for (const std::string path :
       {"/etc/no-such-file", "/etc/shadow", "/etc", "logo.png", "pictures/logo.png", climb}) {
    EXPECT_EQ(error_in(test::kGameLabel, "plugin:image|from_path", {{"path", path}}),
              "Чтение " + path + ": файл вне папок, доступных странице");
  }
  // Inside them a missing file is told as such.
  const auto missing = (base::app_data_dir() / "none.png").string();
  EXPECT_EQ(error("plugin:image|from_path", {{"path", missing}}),
            "Чтение " + missing + ": " +
                base::system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST_F(ImageApiTest, ANewDocumentDropsTheWindowsResources) {
  const Json rid = ok("plugin:image|new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}});
  ok_in(test::kGameLabel, "plugin:image|new",
        {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}});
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

}  // namespace
}  // namespace tolm::shell
