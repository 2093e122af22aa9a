/*
 * Tests the S3 bucket listing against a local HTTP server. load_bucket_listing follows pages by
 * marker and keeps safe keys that are not protected in a ListingMap keyed by lookup_key, or
 * fetches pages at markers planned from a client manifest. read_list_bucket_result parses one
 * ListBucketResult page strictly, and listing_page_url forms each request. Pages are served from a
 * map looked up by the marker query parameter. The recorded request targets show which pages were
 * fetched and in what order. Error messages are compared in full, including the page URL they
 * name.
 */
#include "files/bucket_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "download_fixtures.hpp"
#include "files/client_files_sync.hpp"
#include "files/client_manifest.hpp"
#include "files/progress.hpp"
#include "files/run_control.hpp"
#include "support/content_server.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

using test::ContentServer;
using test::LoopbackServer;
using Described = ContentServer::Described;
using test::Response;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keys and sizes are pasted into the XML as given, so a caller must escape entities itself, as
// "&amp;" below does. Only IsTruncated, NextMarker and the Contents vary.
std::string page(bool truncated, const std::vector<std::pair<std::string, std::string>>& keys,
                 const std::optional<std::string>& next_marker = std::nullopt) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>bucket</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>";
  xml += truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
  // An empty string still emits an empty NextMarker element, which the continuation test relies
  // on.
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
  // Keeps requests to the loopback address off any proxy set in the environment.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  LoopbackServer server_;

  // Pages by the marker they are asked with ("" for the first page).
  void serve_pages(std::map<std::string, std::string> pages) {
    // No marker selects the first page under "". A marker with no page gets a 404, which the
    // planned listing treats as a refused page.
    server_.on_get("/c/", [pages = std::move(pages)](const test::Request& request) {
      const auto marker = request.query.find("marker");
      const auto found = pages.find(marker == request.query.end() ? "" : marker->second);
      if (found == pages.end()) return Response{404, "no such page", {}};
      return Response{200, found->second, {{"Content-Type", "application/xml"}}};
    });
  }

  // Targets in the order the server received them, query string included.
  std::vector<std::string> targets() const {
    std::vector<std::string> sent;
    for (const auto& request : server_.requests()) sent.push_back(request.target);
    return sent;
  }
};

// Trailing slashes of the base URL collapse to one. Markers are percent-encoded except '/': the
// space becomes %20, '+' becomes %2B, and each UTF-8 byte becomes %XX.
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

// Three of twelve keys survive. XML entities are unescaped. Keys that share a lookup key keep the
// later one, with its own path and size. The logs, backups, .gver and folder keys are dropped, and
// so are paths that climb, are absolute, name a drive or hold empty segments.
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
  // Sizes are compared first, so no extra key in the result can pass unseen.
  ASSERT_EQ(listing->size(), expected.size());
  for (const auto& [lookup, entry] : expected) {
    ASSERT_TRUE(listing->contains(lookup)) << lookup;
    EXPECT_EQ(listing->at(lookup).path, entry.path);
    EXPECT_EQ(listing->at(lookup).size, entry.size);
  }
}

// A truncated page without NextMarker continues after its last key, even a key the map drops, such
// as logs/x.txt. An empty NextMarker counts as absent, so the next marker is b.txt.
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

// A marker seen before ends the listing with an error naming the page that repeated it: m1, m2,
// then m1 again takes three requests. In the second case the page at a.txt has no NextMarker, so
// its last key a.txt repeats the marker after two requests.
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

// A truncated page with neither keys nor NextMarker gives nothing to continue from.
TEST_F(BucketListingTest, ATruncatedPageWithNothingToContinueFromIsAnError) {
  serve_pages({{"", page(true, {})}});
  auto listing = load_bucket_listing(server_.url("/c"));
  ASSERT_FALSE(listing.has_value());
  EXPECT_THAT(listing.error(), StartsWith("Разбор листинга S3 (" + server_.url("/c/") + "): "));
}

// An empty bucket is an empty map. A missing path reports the HTTP status with the normalised URL.
// Broken XML on a later page names that page's URL.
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

// Markers from fixed keys, as a manifest that has arrived gives them.
ListingMarkers fixed_markers(std::vector<std::string> keys) {
  // The page size is ignored, and the same keys come back on every call.
  return [keys = std::move(keys)](std::size_t) { return std::optional(keys); };
}

// The planned marker "c" is not a page the server has, so its 404 makes the loader start over from
// the first page and read in sequence. That is why /c/ is fetched twice, and all five keys still
// arrive.
TEST_F(BucketListingTest, APlannedPageTheServerRefusesIsReadPageAfterPageInstead) {
  const std::map<std::string, std::string> pages = {
      {"", page(true, {{"a", "1"}, {"b", "2"}}, "b")},
      {"b", page(true, {{"c", "3"}, {"d", "4"}}, "d")},
      {"d", page(false, {{"e", "5"}})},
  };
  serve_pages(pages);
  auto listing =
      load_bucket_listing(server_.url("/c"), kMaxListingPages, nullptr, fixed_markers({"c", "cc"}));
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(listing->size(), 5u);
  // The first page again, once the page at "c" was refused.
  const auto sent = targets();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/c/"), 2);

  // A page of the server's own that fails is the listing's error, as when
  // read page after page.
  auto broken = pages;
  // The page at "b" is one the server itself links to, so its failure cannot be answered by
  // starting over.
  broken["b"] = "<ListBucketResult><IsTruncated>";
  serve_pages(broken);
  auto planned =
      load_bucket_listing(server_.url("/c"), kMaxListingPages, nullptr, fixed_markers({"c", "cc"}));
  auto sequential = load_bucket_listing(server_.url("/c"));
  ASSERT_FALSE(planned.has_value());
  ASSERT_FALSE(sequential.has_value());
  EXPECT_EQ(planned.error(), sequential.error());
  EXPECT_THAT(planned.error(), StartsWith("Разбор листинга S3 (" + server_.url("/c/?marker=b")));
}

struct PlannedCase {
  std::string name;
  std::vector<std::pair<std::string, Described>> files;
  // Keys of the page at a marker; none: the server's page size.
  std::function<std::size_t(const std::string& marker)> page_sizes;
};

std::vector<PlannedCase> planned_cases() {
  // Gives keys d00/f.bin to d29/f.bin, which sort in index order.
  constexpr std::size_t kKeys = 30;
  const auto keys = [](const std::function<Described(std::size_t)>& described) {
    std::vector<std::pair<std::string, Described>> files;
    for (std::size_t i = 0; i < kKeys; ++i) {
      files.emplace_back(fmt::format("d{:02}/f.bin", i), described(i));
    }
    return files;
  };
  const auto both = [](std::size_t) { return Described::both; };
  PlannedCase listed_only{
      "keys only in the listing, between markers and at the end",
      keys([](std::size_t i) { return i % 5 == 2 ? Described::listing_only : Described::both; }),
      {}};
  // Extra keys only in the listing under d10/ and zz/: some fall between planned markers, and some
  // come after the last one.
  for (int i = 0; i < 9; ++i) {
    listed_only.files.emplace_back(fmt::format("d10/x{}.bin", i), Described::listing_only);
    listed_only.files.emplace_back(fmt::format("zz/tail{}.bin", i), Described::listing_only);
  }
  PlannedCase letter_case{
      "keys that differ in letter case or separator, far apart", keys(both), {}};
  // Upper case sorts before lower case bytewise, so keys that share a lookup key sit far apart in
  // the listing's order.
  for (const char* key : {"Data\\Readme.TXT", "B/c.bin", "data/readme.txt", "b/C.bin", "Z.bin"}) {
    letter_case.files.emplace_back(key, Described::both);
  }
  letter_case.files.emplace_back("logs/x.log", Described::listing_only);
  return {
      {"the same keys in both", keys(both), {}},
      std::move(listed_only),
      {"keys only in the manifest",
       keys([](std::size_t i) { return i % 3 == 0 ? Described::manifest_only : Described::both; }),
       {}},
      {"a page cut short by the server", keys(both),
       [](const std::string& marker) -> std::size_t { return marker == "d11/f.bin" ? 1 : 4; }},
      {"a server that keeps to no page size", keys(both),
       [](const std::string& marker) -> std::size_t {
         if (marker.empty()) return 4;
         // From d19/f.bin the server returns everything that is left in one page.
         if (marker == "d19/f.bin") return SIZE_MAX;
         // Other pages hold between 1 and 7 keys, decided by the marker's hash.
         return std::hash<std::string>()(marker) % 7 + 1;
       }},
      std::move(letter_case),
  };
}

// The listing map the server's listed keys give: the later in key order wins.
ListingMap listed_map(const std::vector<std::pair<std::string, Described>>& files) {
  // std::map iterates in key order, so the later key overwrites the earlier one under the same
  // lookup key. The size equals the key length because each file's content is that many bytes.
  std::map<std::string, std::uint64_t> listed;
  for (const auto& [key, described] : files) {
    if (described != Described::manifest_only) listed[key] = key.size();
  }
  ListingMap map;
  for (const auto& [key, size] : listed) {
    if (!is_protected_key(key))
      map.insert_or_assign(lookup_key(key), ListingEntry{path_form(key), size});
  }
  return map;
}

// Compares path and size per lookup key after checking the count, naming the case in every
// failure.
void expect_same(const Result<ListingMap>& listing, const ListingMap& expected,
                 const std::string& name) {
  ASSERT_TRUE(listing.has_value()) << name << ": " << listing.error();
  ASSERT_EQ(listing->size(), expected.size()) << name;
  for (const auto& [lookup, entry] : expected) {
    ASSERT_TRUE(listing->contains(lookup)) << name << ": " << lookup;
    EXPECT_EQ(listing->at(lookup).path, entry.path) << name;
    EXPECT_EQ(listing->at(lookup).size, entry.size) << name;
  }
}

// For each case the planned listing must give the same map as the sequential one. Its requests
// must show the first page fetched once, with no start over, and more than two pages at planned
// markers.
TEST(PlannedListing, ReadsAtTheManifestsKeysWhatPageAfterPageGives) {
  test::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  for (const auto& c : planned_cases()) {
    ContentServer server(4);
    for (const auto& [key, described] : c.files)
      server.put(key, std::string(key.size(), 'x'), described);
    if (c.page_sizes) server.page_sizes(c.page_sizes);
    auto manifest = load_client_manifest(server.url());
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    // Markers are planned from the manifest at whatever page size the loader passes.
    const ListingMarkers markers = [&](std::size_t page_size) {
      return std::optional(manifest_markers(*manifest, page_size));
    };

    const ListingMap expected = listed_map(c.files);
    expect_same(load_bucket_listing(server.url()), expected, c.name);
    // Clears the sequential run's requests so the counts below cover only the planned run.
    server.server().clear_requests();
    expect_same(load_bucket_listing(server.url(), kMaxListingPages, nullptr, markers), expected,
                c.name);

    // Read at the planned markers, and never started over.
    std::size_t first_pages = 0;
    std::size_t at_planned = 0;
    // The planned markers at page size 4, the size matching the server built above.
    const auto planned = manifest_markers(*manifest, 4);
    for (const auto& request : server.server().requests()) {
      const auto marker = request.query.find("marker");
      if (marker == request.query.end()) {
        ++first_pages;
      } else if (std::find(planned.begin(), planned.end(), marker->second) != planned.end()) {
        ++at_planned;
      }
    }
    EXPECT_EQ(first_pages, 1u) << c.name;
    EXPECT_GT(at_planned, 2u) << c.name;
  }
}

TEST(PlannedListing, TheCheckAsksForTheListingsPagesAtOnce) {
  test::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  test::TempDir dir;
  base::init_log(dir / "logs");
  std::filesystem::create_directories(dir / "game");
  // Every page costs a round trip: over a player's line the listing keeps
  // sixteen of them in flight, which fills the line where eight leave it half
  // idle.
  constexpr std::size_t kAtOnce = 16;
  ContentServer server(2);
  for (int i = 0; i < 40; ++i) server.put(fmt::format("f{:02}.txt", i), fmt::format("file {}", i));
  base::ManualClock clock;
  const auto reporter = new_progress_reporter(std::make_shared<test::RecordingChannel>(), clock);
  // The first check plans from the manifest, the next one from `.gver`.
  for (const bool changes : {true, false}) {
    // Pages at a marker wait until as many are asked for beside them.
    server.hold_marked_pages(kAtOnce);
    auto result = sync_client_files(dir / "game", server.url(), std::make_shared<RunControl>(),
                                    reporter, false, DownloadOptions{&clock});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, changes);
    EXPECT_GE(server.marked_pages_at_once(), kAtOnce) << changes;
  }
  // The last file of the first run arrived with its content.
  EXPECT_EQ(test::file_bytes(dir / "game/f39.txt"), "file 39");
}

// Only direct children of the root and of each Contents are read, so the IsTruncated inside
// Unknown is ignored. Booleans accept exactly true, false, 1 or 0. Sizes must fit uint64, and
// 18446744073709551616 is one past the maximum. Repeated fields are errors, and broken XML reports
// the byte offset.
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
  // Entities and CDATA are decoded and surrounding spaces are kept. The Key inside Owner is not
  // taken as the entry's key, "+7" reads as 7, and a missing ETag gives nullopt.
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
  // Trailing slashes collapse to one, and without a marker there is no query string.
  EXPECT_EQ(listing_page_url("http://h/c//", std::nullopt), "http://h/c/");
  EXPECT_EQ(listing_page_url("http://h/c", "a b"), "http://h/c/?marker=a%20b");
}

}  // namespace
}  // namespace tolm::files
