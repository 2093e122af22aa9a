#include "files/bucket_listing.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

using test::LoopbackServer;
using test::Response;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string page(bool truncated, const std::vector<std::pair<std::string, std::string>>& keys,
                 const std::optional<std::string>& next_marker = std::nullopt) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>bucket</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>";
  xml += truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
  if (next_marker) xml += "<NextMarker>" + *next_marker + "</NextMarker>";
  for (const auto& [key, size] : keys) {
    xml += "<Contents><Key>" + key + "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>" +
           "<ETag>\"e\"</ETag><Size>" + size +
           "</Size><Owner><ID>1</ID><DisplayName>o</DisplayName></Owner>"
           "<StorageClass>STANDARD</StorageClass></Contents>";
  }
  return xml + "</ListBucketResult>";
}

class BucketListingTest : public ::testing::Test {
 protected:
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  LoopbackServer server_;

  // Pages by the marker they are asked with ("" for the first page).
  void serve_pages(std::map<std::string, std::string> pages) {
    server_.on_get("/c/", [pages = std::move(pages)](const test::Request& request) {
      const auto marker = request.query.find("marker");
      const auto found = pages.find(marker == request.query.end() ? "" : marker->second);
      if (found == pages.end()) return Response{404, "no such page", {}};
      return Response{200, found->second, {{"Content-Type", "application/xml"}}};
    });
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> sent;
    for (const auto& request : server_.requests()) sent.push_back(request.target);
    return sent;
  }
};

TEST_F(BucketListingTest, PagesThroughMarkersEncodedOnTheWire) {
  serve_pages({
      {"", page(true, {{"a.txt", "1"}}, "a b+c/d")},
      {"a b+c/d", page(true, {{"b.txt", "2"}}, "\xC3\xA9")},
      {"\xC3\xA9", page(false, {{"c.txt", "3"}})},
  });
  auto listing = load_bucket_listing(server_.url("/c//"));
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(listing->size(), 3u);
  EXPECT_THAT(targets(), ElementsAre("/c/", "/c/?marker=a%20b%2Bc/d", "/c/?marker=%C3%A9"));
}

TEST_F(BucketListingTest, BuildsTheMapFromUnprotectedSafeKeys) {
  serve_pages({{"", page(false, {
                                    {"Data\\Readme.TXT", "10"},
                                    {"data/readme.txt", "11"},
                                    {"logs/game.log", "5"},
                                    {"backups/a.bin", "5"},
                                    {"folder/", "0"},
                                    {".gver", "1"},
                                    {"env/option.cfg", "7"},
                                    {"Tom &amp; Jerry.txt", "4"},
                                    {"../escape.txt", "1"},
                                    {"/etc/passwd", "1"},
                                    {"C:/x.dll", "1"},
                                    {"a//b.txt", "1"},
                                })}});
  auto listing = load_bucket_listing(server_.url("/c"));
  ASSERT_TRUE(listing.has_value()) << listing.error();
  ListingMap expected = {
      {"data/readme.txt", {"data/readme.txt", 11}},
      {"env/option.cfg", {"env/option.cfg", 7}},
      {"tom & jerry.txt", {"Tom & Jerry.txt", 4}},
  };
  ASSERT_EQ(listing->size(), expected.size());
  for (const auto& [lookup, entry] : expected) {
    ASSERT_TRUE(listing->contains(lookup)) << lookup;
    EXPECT_EQ(listing->at(lookup).path, entry.path);
    EXPECT_EQ(listing->at(lookup).size, entry.size);
  }
}

TEST_F(BucketListingTest, ATruncatedPageWithoutNextMarkerContinuesAfterItsLastKey) {
  serve_pages({
      {"", page(true, {{"a.txt", "1"}, {"logs/x.txt", "1"}})},
      {"logs/x.txt", page(true, {{"b.txt", "2"}}, "")},
      {"b.txt", page(false, {{"c.txt", "3"}})},
  });
  auto listing = load_bucket_listing(server_.url("/c"));
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(listing->size(), 3u);
  EXPECT_THAT(targets(), ElementsAre("/c/", "/c/?marker=logs/x.txt", "/c/?marker=b.txt"));
}

TEST_F(BucketListingTest, AServerThatRepeatsAMarkerEndsTheListingWithAnError) {
  serve_pages({
      {"", page(true, {{"a.txt", "1"}}, "m1")},
      {"m1", page(true, {{"b.txt", "1"}}, "m2")},
      {"m2", page(true, {{"c.txt", "1"}}, "m1")},
  });
  auto listing = load_bucket_listing(server_.url("/c"));
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error(),
            "Разбор листинга S3 (" + server_.url("/c/?marker=m2") + "): сервер повторил маркер m1");
  EXPECT_EQ(server_.count("/c/"), 3u);

  serve_pages(
      {{"", page(true, {{"a.txt", "1"}}, "a.txt")}, {"a.txt", page(true, {{"a.txt", "1"}})}});
  server_.clear_requests();
  auto same = load_bucket_listing(server_.url("/c"));
  ASSERT_FALSE(same.has_value());
  EXPECT_THAT(same.error(), HasSubstr("сервер повторил маркер a.txt"));
  EXPECT_EQ(server_.count("/c/"), 2u);
}

TEST_F(BucketListingTest, ATruncatedPageWithNothingToContinueFromIsAnError) {
  serve_pages({{"", page(true, {})}});
  auto listing = load_bucket_listing(server_.url("/c"));
  ASSERT_FALSE(listing.has_value());
  EXPECT_THAT(listing.error(), StartsWith("Разбор листинга S3 (" + server_.url("/c/") + "): "));
}

TEST_F(BucketListingTest, EmptyBucketAndFailures) {
  serve_pages({{"", page(false, {})}});
  auto empty = load_bucket_listing(server_.url("/c"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());

  auto missing = load_bucket_listing(server_.url("/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Запрос " + server_.url("/none/") + ": HTTP 404 Not Found");

  serve_pages({{"", page(true, {{"a", "1"}}, "m")}, {"m", "<ListBucketResult><IsTruncated>"}});
  auto broken = load_bucket_listing(server_.url("/c"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(),
              StartsWith("Разбор листинга S3 (" + server_.url("/c/?marker=m") + "): "));
}

TEST(ListBucketReader, ReadsDirectChildrenStrictly) {
  struct Case {
    std::string xml;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"<R><IsTruncated>1</IsTruncated></R>", ""},
      {"<R><IsTruncated>0</IsTruncated><Unknown><IsTruncated>x</IsTruncated></Unknown></R>", ""},
      {"<R><IsTruncated>True</IsTruncated></R>",
       "на странице неверное значение поля IsTruncated «True»: ожидалось true, false, 1 или 0"},
      {"<R><IsTruncated> true</IsTruncated></R>",
       "на странице неверное значение поля IsTruncated « true»: ожидалось true, false, 1 или 0"},
      {"<R></R>", "на странице нет поля IsTruncated"},
      {"<R><IsTruncated>true</IsTruncated><IsTruncated>true</IsTruncated></R>",
       "на странице поле IsTruncated повторяется"},
      {"<R><IsTruncated>true</IsTruncated><NextMarker>a</NextMarker><NextMarker>b</NextMarker></R>",
       "на странице поле NextMarker повторяется"},
      {"<R><IsTruncated>false</IsTruncated><Contents><Size>1</Size></Contents></R>",
       "в записи Contents нет поля Key"},
      {"<R><IsTruncated>false</IsTruncated><Contents><Key>a</Key></Contents></R>",
       "в записи Contents нет поля Size"},
      {"<R><IsTruncated>false</IsTruncated><Contents><Key>a</Key><Key>b</Key><Size>1</Size>"
       "</Contents></R>",
       "в записи Contents поле Key повторяется"},
      {"<R><IsTruncated>false</IsTruncated><Contents><Key>a</Key><Size>-1</Size></Contents></R>",
       "в записи Contents неверное значение поля Size «-1»: ожидалось целое число от 0 до "
       "18446744073709551615"},
      {"<R><IsTruncated>false</IsTruncated><Contents><Key>a</Key><Size>12kB</Size></Contents></R>",
       "в записи Contents неверное значение поля Size «12kB»: ожидалось целое число от 0 до "
       "18446744073709551615"},
      {"<R><IsTruncated>false</IsTruncated><Contents><Key>a</Key>"
       "<Size>18446744073709551616</Size></Contents></R>",
       "в записи Contents неверное значение поля Size «18446744073709551616»: ожидалось целое "
       "число от 0 до 18446744073709551615"},
      {"<R><IsTruncated>false</IsTruncated><Contents><Key>a</Key><Size>1</Size><ETag>x</ETag>"
       "<ETag>y</ETag></Contents></R>",
       "в записи Contents поле ETag повторяется"},
      {"not xml", "XML повреждён: нет корневого элемента (байт 7)"},
      {"", "XML повреждён: нет корневого элемента (байт 0)"},
      {"<R><IsTruncated>true</R>",
       "XML повреждён: закрывающий тег не совпадает с открывающим (байт 22)"},
  };
  for (const auto& c : cases) {
    auto result = read_list_bucket_result(c.xml);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.xml << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.xml;
      EXPECT_EQ(result.error(), c.error) << c.xml;
    }
  }
}

TEST(ListBucketReader, TakesTextsAsTheReaderDeliversThem) {
  auto result = read_list_bucket_result(
      "<R><IsTruncated>true</IsTruncated><NextMarker>n&lt;1</NextMarker>"
      "<Contents><Owner><Key>nested</Key></Owner><Key> a&amp;b <![CDATA[<c>]]></Key>"
      "<Size>18446744073709551615</Size></Contents>"
      "<Contents><Key>\xD0\xB9</Key><Size>+7</Size></Contents></R>");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->is_truncated);
  EXPECT_EQ(result->next_marker, "n<1");
  ASSERT_EQ(result->contents.size(), 2u);
  EXPECT_EQ(result->contents[0].key, " a&b <c>");
  EXPECT_EQ(result->contents[0].size, 18446744073709551615u);
  EXPECT_EQ(result->contents[0].etag, std::nullopt);
  EXPECT_EQ(result->contents[1].key, "\xD0\xB9");
  EXPECT_EQ(result->contents[1].size, 7u);
}

TEST(ListBucketReader, PageUrls) {
  EXPECT_EQ(listing_page_url("http://h/c//", std::nullopt), "http://h/c/");
  EXPECT_EQ(listing_page_url("http://h/c", "a b"), "http://h/c/?marker=a%20b");
}

}  // namespace
}  // namespace tolm::files
