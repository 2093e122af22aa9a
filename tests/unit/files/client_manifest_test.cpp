#include "files/client_manifest.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kDigest = "0123456789abcdef0123456789abcdef";

TEST(ClientManifest, ReadsBothRecordFormsIntoTheMap) {
  const std::string text = R"({
    "version": 7,
    "other": {"files": [1, {"md5": 2}], "deep": [[[]]]},
    "files": {
      "Data\\Maps\\Town.RFS": {"md5": " 0123456789ABCDEF0123456789abcdef ", "size": 12},
      "array.bin": ["ffff", 3],
      "nosize.bin": {"md5": "abc", "size": null, "note": "x", "note": "y"},
      " lead.txt": {"md5": "a"},
      "odd.bin": {"md5": "not hex at all"}
    }
  })";
  auto manifest = parse_client_manifest(text);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_EQ(manifest->size(), 5u);
  const auto& town = manifest->at("data/maps/town.rfs");
  EXPECT_EQ(town.path, "Data/Maps/Town.RFS");
  EXPECT_EQ(town.md5, kDigest);
  EXPECT_EQ(town.size, 12u);
  EXPECT_EQ(manifest->at("array.bin").md5, "ffff");
  EXPECT_EQ(manifest->at("array.bin").size, 3u);
  EXPECT_EQ(manifest->at("nosize.bin").size, std::nullopt);
  EXPECT_EQ(manifest->at(" lead.txt").path, " lead.txt");
  EXPECT_EQ(manifest->at("odd.bin").md5, "not hex at all");

  auto minus_zero = parse_client_manifest(R"({"files": {"z.bin": {"md5": "a", "size": -0}}})");
  ASSERT_TRUE(minus_zero.has_value()) << minus_zero.error();
  EXPECT_EQ(minus_zero->at("z.bin").size, 0u);

  auto as_array = parse_client_manifest(R"([null, {"a.bin": {"md5": "AB"}}])");
  ASSERT_TRUE(as_array.has_value()) << as_array.error();
  EXPECT_EQ(as_array->at("a.bin").md5, "ab");
}

TEST(ClientManifest, SkipsEntriesWithoutDigestProtectedAndUnsafeKeys) {
  const std::string text = R"({"files": {
    "no-md5.bin": {"size": 1},
    "null-md5.bin": {"md5": null},
    "empty-md5.bin": {"md5": ""},
    "blank-md5.bin": {"md5": " \u00a0\u3000\u2028\t"},
    "": {"md5": "aa"},
    "logs/game.log": {"md5": "aa"},
    "env/other.cfg": {"md5": "aa"},
    ".gver": {"md5": "aa"},
    "folder/": {"md5": "aa"},
    "../up.txt": {"md5": "aa"},
    "/abs.txt": {"md5": "aa"},
    "C:\\win.ini": {"md5": "aa"},
    "a/./b.txt": {"md5": "aa"},
    "env/option.cfg": {"md5": "\u00a0 Bb \u3000"}
  }})";
  auto manifest = parse_client_manifest(text);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_EQ(manifest->size(), 1u);
  EXPECT_EQ(manifest->at("env/option.cfg").md5, "bb");
}

TEST(ClientManifest, LaterNamesWin) {
  // A repeated name takes its last value, even one without a digest.
  auto repeated = parse_client_manifest(
      R"({"files": {"a.bin": {"md5": "11"}, "b.bin": {"md5": "22"}, "b.bin": {"size": 1},
                    "a.bin": {"md5": "33"}}})");
  ASSERT_TRUE(repeated.has_value()) << repeated.error();
  ASSERT_EQ(repeated->size(), 1u);
  EXPECT_EQ(repeated->at("a.bin").md5, "33");

  // Two spellings of one lookup key: the later in the document wins.
  auto spellings = parse_client_manifest(
      R"({"files": {"Data/A.bin": {"md5": "11"}, "data\\a.BIN": {"md5": "22"}}})");
  ASSERT_TRUE(spellings.has_value()) << spellings.error();
  ASSERT_EQ(spellings->size(), 1u);
  EXPECT_EQ(spellings->at("data/a.bin").md5, "22");
  EXPECT_EQ(spellings->at("data/a.bin").path, "data/a.BIN");

  // A spelling repeated without a digest leaves the other spelling in place.
  auto voided = parse_client_manifest(
      R"({"files": {"a.bin": {"md5": "11"}, "A.bin": {"md5": "22"}, "A.bin": {"size": 1}}})");
  ASSERT_TRUE(voided.has_value()) << voided.error();
  ASSERT_EQ(voided->size(), 1u);
  EXPECT_EQ(voided->at("a.bin").md5, "11");
  EXPECT_EQ(voided->at("a.bin").path, "a.bin");

  // A repeated name takes the place of its last occurrence, which decides
  // between spellings too; many entries around them keep their own.
  std::string many = R"({"files": {"Data/A.bin": {"md5": "11"}, "data\\a.BIN": {"md5": "22"},)";
  for (int i = 0; i < 500; ++i)
    many += fmt::format(R"("f/{:03}.bin": {{"md5": "{}"}},)", 499 - i, i);
  many += R"("Data/A.bin": {"md5": "33"}}})";
  auto moved = parse_client_manifest(many);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  ASSERT_EQ(moved->size(), 501u);
  EXPECT_EQ(moved->at("data/a.bin").md5, "33");
  EXPECT_EQ(moved->at("data/a.bin").path, "Data/A.bin");
  EXPECT_EQ(moved->at("f/000.bin").md5, "499");
  EXPECT_EQ(moved->at("f/499.bin").md5, "0");
}

// The plain form is read without the general reader; anything else is left
// to it. Where the plain reader reads, both read the same records.
TEST(ClientManifest, PlainReaderAgreesWithTheGeneralReaderOrLeavesTheText) {
  const std::vector<std::string> plain = {
      R"({"files": {}})",
      " \t\r\n{\"version\": -12, \"files\": {}} \n",
      R"({"version": null, "files": {"a": {"md5": null, "size": null}}})",
      R"({"note": [1, {"x": [true, false, null]}, "t"], "files": {"a": {"size": 0}}})",
      R"({"files": {"Data\\A.bin": {"md5": "A\"B\/C\\\b\f\n\r\t", "size": 123456789012345678}}})",
      R"({"files": {"a": {"md5": "1", "other": {"md5": 5}}, "a": {"md5": "2"}}, "version": 3})",
      "{\"files\": {\"Папка/файл.bin\": {\"md5\": \"ab\"}}}",
  };
  for (const auto& text : plain) {
    const auto quick = read_plain_client_manifest(text);
    const auto general = read_any_client_manifest(text);
    ASSERT_TRUE(quick.has_value()) << text;
    ASSERT_TRUE(general.has_value()) << text << general.error();
    EXPECT_EQ(quick->version, general->version) << text;
    ASSERT_EQ(quick->files.size(), general->files.size()) << text;
    for (std::size_t i = 0; i < quick->files.size(); ++i) {
      EXPECT_EQ(quick->files[i].first, general->files[i].first) << text;
      EXPECT_EQ(quick->files[i].second.md5, general->files[i].second.md5) << text;
      EXPECT_EQ(quick->files[i].second.size, general->files[i].second.size) << text;
    }
  }
  const std::vector<std::string> left = {
      R"([1, {}])",                                          // the array form
      R"({"files": {"a": ["x", 1]}})",                       // an entry as an array
      R"({"files": {"\u0061": {"md5": "x"}}})",              // a \u escape
      R"({"files": {"a": {"size": -0}}})",                   // a sign
      R"({"files": {"a": {"size": 1.0}}})",                  // a fraction
      R"({"files": {"a": {"size": 1e3}}})",                  // an exponent
      R"({"files": {"a": {"size": 01}}})",                   // a leading zero
      R"({"files": {"a": {"size": 1234567890123456789}}})",  // 19 digits
      R"({"note": 1.5, "files": {}})",                       // a fraction anywhere
      R"({"files": {"a": {"md5": "x", "md5": "y"}}})",       // a repeated field
      R"({"version": 1})",                                   // no files
      R"({"files": {}} x)",                                  // trailing text
      R"({"files": {},})",                                   // a trailing comma
      "\xEF\xBB\xBF{\"files\": {}}",                         // a byte order mark
      "{\"files\": {\"a\xFF\": {}}}",                        // invalid UTF-8
      "{\"files\": {\"a\tb\": {}}}",                         // a raw control character
      "",
  };
  for (const auto& text : left) {
    EXPECT_FALSE(read_plain_client_manifest(text).has_value()) << text;
  }
}

TEST(ClientManifest, RefusesInvalidDocuments) {
  struct Case {
    std::string text;
    std::string description;
  };
  const std::vector<Case> cases = {
      {R"({"version": 1})", "missing field `files`"},
      {R"({"files": {}, "files": {}})", "duplicate field `files`"},
      {R"({"version": 1, "version": 1, "files": {}})", "duplicate field `version`"},
      {R"({"files": {"a": {"md5": "x", "md5": "x"}}})", "duplicate field `md5`"},
      {R"({"files": {"a": {"size": 1, "size": null}}})", "duplicate field `size`"},
      {R"({"files": {"a": {"md5": "x", "size": 1.5}}})", "floating point `1.5`"},
      {R"({"files": {"a": {"md5": "x", "size": 1.0}}})", "floating point `1.0`"},
      {R"({"files": {"a": {"md5": "x", "size": 1e3}}})", "floating point `1e3`"},
      {R"({"files": {"a": {"md5": "x", "size": -1}}})", "integer `-1`"},
      {R"({"files": {"a": {"md5": "x", "size": 18446744073709551616}}})", "floating point"},
      {R"({"version": 9223372036854775808, "files": {}})", "expected i64"},
      {R"({"version": 1.5, "files": {}})", "floating point `1.5`"},
      {R"({"files": {"a": {"md5": 5}}})", "expected a string"},
      {R"({"files": {"a": null}})", "struct ClientManifestFileEntry"},
      {R"({"files": {"a": "x"}})", "struct ClientManifestFileEntry"},
      {R"({"files": {"a": ["x"]}})", "invalid length 1"},
      {R"({"files": {"a": ["x", 1, 2]}})", "invalid length 3"},
      {R"({"files": []})", "expected a map"},
      {R"({"files": null})", "expected a map"},
      {R"([1])", "invalid length 1, expected struct ClientManifest"},
      {R"("text")", "expected struct ClientManifest"},
      {"\xEF\xBB\xBF{\"files\": {}}", "byte order mark"},
      {R"({"files": {}} x)", "syntax error"},
      {R"({"files": {}}{})", "syntax error"},
      {"", "syntax error"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_client_manifest(c.text);
    ASSERT_FALSE(manifest.has_value()) << c.text;
    EXPECT_THAT(manifest.error(), StartsWith("Манифест клиента повреждён: ")) << c.text;
    EXPECT_THAT(manifest.error(), HasSubstr(c.description)) << c.text;
    EXPECT_THAT(manifest.error(), HasSubstr("line ")) << c.text;
  }
  auto missing = parse_client_manifest("{\n  \"version\": 1\n}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Манифест клиента повреждён: missing field `files` at line 3 column 1");

  // White space around the document is allowed; an empty files object is an empty map.
  auto spaced = parse_client_manifest(" \t\r\n{\"files\": {}}\r\n ");
  ASSERT_TRUE(spaced.has_value()) << spaced.error();
  EXPECT_TRUE(spaced->empty());
}

class ManifestLoadTest : public ::testing::Test {
 protected:
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::LoopbackServer server_;
};

TEST_F(ManifestLoadTest, RequestsTheManifestBesideTheClientUrl) {
  // Invalid UTF-8 is replaced before reading, so it does not spoil the document.
  server_.serve("/client.manifest.json",
                "{\"note\": \"\xFF\", \"files\": {\"a.bin\": {\"md5\": \"AA\", \"size\": 2}}}");
  auto manifest = load_client_manifest(server_.url("//"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->at("a.bin").md5, "aa");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/client.manifest.json");
  EXPECT_EQ(manifest_url("http://h/c///"), "http://h/c/client.manifest.json");
}

TEST_F(ManifestLoadTest, FailuresNameTheManifestFile) {
  auto missing = load_client_manifest(server_.url("/c"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Не удалось загрузить манифест клиента (client.manifest.json): Запрос " +
                server_.url("/c/client.manifest.json") + ": HTTP 404 Not Found");

  server_.serve("/c/client.manifest.json", "{\"files\": 1}");
  auto broken = load_client_manifest(server_.url("/c"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(),
              StartsWith("Не удалось загрузить манифест клиента (client.manifest.json): "
                         "Манифест клиента повреждён: "));
}

}  // namespace
}  // namespace tolm::files
