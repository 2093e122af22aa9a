/*
 * Checks the packaged asset set against the files in the dist directory. Each listed key must
 * decompress to the bytes of its file, keys are listed in a fixed order and looked up exactly, and
 * the two images share one stored Brotli stream. The page's CSP hash must equal the quoted base64
 * SHA-256 of the script. A hand-built set shows that a stream which fails to decode, or decodes to
 * a length other than its recorded size, gives no content.
 */
#include "appconfig/asset_set.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>

#include "base/base64.hpp"
#include "support/temp_dir.hpp"

namespace tolm::appconfig {
namespace {

const std::filesystem::path kDist = std::filesystem::path(TOLM_SOURCE_DIR) / "dist";

// ListsTheFiveKeysInOrder compares list() position by position with this array, so the order here
// matters.
const char* const kKeys[] = {"/index.html", "/assets/index-DZuQrZ42.css",
                             "/assets/index-DaLBwqdM.js", "/icon.png", "/project-logo.png"};

TEST(AssetSet, EveryKeyDecodesToItsFile) {
  const AssetSet assets = AssetSet::packaged();
  for (const char* key : kKeys) {
    const auto content = assets.get(key);
    ASSERT_TRUE(content) << key;
    // substr(1) drops the leading slash, so "/icon.png" is read from dist/icon.png.
    EXPECT_EQ(*content, test::read_file(kDist / std::string(key).substr(1))) << key;
  }
}

TEST(AssetSet, ListsTheFiveKeysInOrder) {
  const auto keys = AssetSet::packaged().list();
  ASSERT_EQ(keys.size(), std::size(kKeys));
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], kKeys[i]);
}

TEST(AssetSet, TheTwoImagesAreOneStoredStream) {
  const auto stored = embedded::stored_assets();
  const auto find = [&](std::string_view key) {
    // Dereferences the find result without a check, so both image keys must be present in
    // stored_assets().
    return *std::ranges::find(stored, key, &embedded::StoredAsset::key);
  };
  // This compares data pointers rather than contents, which shows that both entries refer to the
  // same stored bytes.
  EXPECT_EQ(find("/icon.png").brotli.data(), find("/project-logo.png").brotli.data());
  const AssetSet assets = AssetSet::packaged();
  EXPECT_EQ(assets.get("/icon.png"), assets.get("/project-logo.png"));
  const auto png = assets.get("/icon.png");
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  // 256 by 256, 8-bit RGBA, from the IHDR chunk.
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
  // Offset 24 is the 8-byte signature, then the 4-byte length, the 4-byte type and 8 bytes of
  // width and height.
  EXPECT_EQ(png->substr(24, 2), std::string("\x08\x06", 2));
}

TEST(AssetSet, LooksKeysUpExactly) {
  const AssetSet assets = AssetSet::packaged();
  for (const char* key :
       {"index.html", "/INDEX.HTML", "/index.html?x", "/index.html/", "//index.html", "/", "",
        "/assets/", "/favicon.ico", "/assets/index-daLBwqdM.js"}) {
    // Lookup does no normalisation. A missing leading slash, a change of case, a query, a trailing
    // or doubled slash, and a one-letter case change in the real script name all miss.
    EXPECT_FALSE(assets.get(key)) << key;
  }
}

TEST(AssetSet, ScriptHashIsTheCspFormOfTheScript) {
  const std::string js = test::read_file(kDist / "assets/index-DaLBwqdM.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(js.data()), js.size());
  const std::string expected =
      "'sha256-" + base::base64_encode(std::string_view(reinterpret_cast<char*>(digest), 32)) + "'";
  // 53 characters is "'sha256-" (8), plus 44 base64 characters for 32 bytes, plus the closing
  // quote.
  const auto hashes = AssetSet::packaged().csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], expected);
  EXPECT_EQ(hashes[0].size(), 53u);
}

TEST(AssetSet, ContentTypes) {
  EXPECT_EQ(AssetSet::content_type("/index.html"), "text/html");
  EXPECT_EQ(AssetSet::content_type("/assets/index-DZuQrZ42.css"), "text/css");
  EXPECT_EQ(AssetSet::content_type("/assets/index-DaLBwqdM.js"), "text/javascript");
  EXPECT_EQ(AssetSet::content_type("/project-logo.png"), "image/png");
  EXPECT_EQ(AssetSet::content_type("/x.bin"), "application/octet-stream");
}

std::string compress(std::string_view plain) {
  // The buffer is sized to the encoder's worst-case bound plus slack, then shrunk to the size the
  // encoder writes back.
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  // 22 is the lgwin argument, the log2 of the window size.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(AssetSet, AStreamThatDoesNotDecodeToItsSizeGivesNothing) {
  const std::string plain = "hello, hello, hello";
  const std::string good = compress(plain);
  const std::string truncated = good.substr(0, good.size() - 1);
  const std::string empty_stream = compress("");
  // Each entry is key, stream and expected plain size. The same good stream appears with sizes one
  // too small and one too large, so the size check decides and not only whether decoding succeeds.
  const embedded::StoredAsset entries[] = {
      {"/good", good, plain.size()},          {"/short-size", good, plain.size() - 1},
      {"/long-size", good, plain.size() + 1}, {"/truncated", truncated, plain.size()},
      {"/garbage", "not brotli at all", 5},   {"/empty", empty_stream, 0},
  };
  // Built with an empty second argument, csp_hashes gives nothing even for a key that decodes.
  const AssetSet assets(entries, {});
  EXPECT_EQ(assets.get("/good"), plain);
  EXPECT_FALSE(assets.get("/short-size"));
  EXPECT_FALSE(assets.get("/long-size"));
  EXPECT_FALSE(assets.get("/truncated"));
  EXPECT_FALSE(assets.get("/garbage"));
  // An empty input compresses to a valid stream, so a recorded size of 0 gives an empty string
  // rather than no value.
  EXPECT_EQ(assets.get("/empty"), std::string());
  EXPECT_TRUE(assets.csp_hashes("/good").empty());
}

}  // namespace
}  // namespace tolm::appconfig
