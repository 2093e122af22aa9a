/*
 * Checks how client manifests are read and loaded. parse_client_manifest turns JSON text into a
 * map keyed by lower-case, slash-separated lookup keys. It drops entries that lack a digest or
 * have protected or unsafe names, and refuses malformed documents with a prefixed message. A plain
 * reader (read_plain_client_manifest) must yield the same records as the general reader
 * (read_any_client_manifest) or decline the text. The ManifestLoadTest fixture serves manifests
 * from a loopback server so that load_client_manifest can be checked for its request URL, streamed
 * reading, retry after a cut connection, reuse of known texts and error messages.
 */
#include "files/client_manifest.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "files/server_outage.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Thirty-two lower-case hex characters: the form a digest takes after trimming and lower-casing,
// used as the expected value in several tests.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef";

// Entries come in two shapes, an object with md5 and size or a two-element array [md5, size]. A
// nested "files" under another field is ignored, and only duplicate md5 or size fields are
// refused, so the repeated "note" passes.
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
  // The lookup key swaps backslashes for slashes and folds case, while path only swaps separators.
  // The spaced, mixed-case digest trims and lower-cases to exactly kDigest.
  const auto& town = manifest->at("data/maps/town.rfs");
  EXPECT_EQ(town.path, "Data/Maps/Town.RFS");
  EXPECT_EQ(town.md5, kDigest);
  EXPECT_EQ(town.size, 12u);
  EXPECT_EQ(manifest->at("array.bin").md5, "ffff");
  EXPECT_EQ(manifest->at("array.bin").size, 3u);
  EXPECT_EQ(manifest->at("nosize.bin").size, std::nullopt);
  // A leading space in a name is kept in both the key and the path.
  EXPECT_EQ(manifest->at(" lead.txt").path, " lead.txt");
  // The digest is not checked as hex: any non-blank text is kept, lower-cased.
  EXPECT_EQ(manifest->at("odd.bin").md5, "not hex at all");

  // -0 is accepted as size 0, whereas -1 is refused in RefusesInvalidDocuments.
  auto minus_zero = parse_client_manifest(R"({"files": {"z.bin": {"md5": "a", "size": -0}}})");
  ASSERT_TRUE(minus_zero.has_value()) << minus_zero.error();
  EXPECT_EQ(minus_zero->at("z.bin").size, 0u);

  // The whole document may be a positional array whose second element is the files map; a null
  // first element is allowed, and "AB" becomes "ab".
  auto as_array = parse_client_manifest(R"([null, {"a.bin": {"md5": "AB"}}])");
  ASSERT_TRUE(as_array.has_value()) << as_array.error();
  EXPECT_EQ(as_array->at("a.bin").md5, "ab");
}

// Of fourteen names only env/option.cfg survives. The others lack a usable digest (missing, null,
// empty, or only ASCII and Unicode spaces), are protected (logs/, env/ other than option.cfg,
// .gver) or are unsafe (empty name, trailing slash, "..", absolute, drive, "." segment).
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
  // b.bin's last value has no digest, so b.bin is dropped entirely rather than falling back to its
  // earlier "22"; only a.bin remains.
  ASSERT_EQ(repeated->size(), 1u);
  EXPECT_EQ(repeated->at("a.bin").md5, "33");

  // Two spellings of one lookup key: the later in the document wins.
  auto spellings = parse_client_manifest(
      R"({"files": {"Data/A.bin": {"md5": "11"}, "data\\a.BIN": {"md5": "22"}}})");
  ASSERT_TRUE(spellings.has_value()) << spellings.error();
  ASSERT_EQ(spellings->size(), 1u);
  EXPECT_EQ(spellings->at("data/a.bin").md5, "22");
  // The winning entry's path is its own spelling with separators swapped, "data/a.BIN", not the
  // first spelling seen.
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
  // 500 filler entries count their names down from 499 while their digests count up, so f/000.bin
  // carries "499" and f/499.bin carries "0". That proves each keeps its own value. The last
  // Data/A.bin then moves behind data\\a.BIN and wins with "33", giving 500 + 1 entries.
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
    // Records are compared position by position, so both readers must give the same sequence,
    // repeated names included.
    for (std::size_t i = 0; i < quick->files.size(); ++i) {
      EXPECT_EQ(quick->files[i].first, general->files[i].first) << text;
      EXPECT_EQ(quick->files[i].second.md5, general->files[i].second.md5) << text;
      EXPECT_EQ(quick->files[i].second.size, general->files[i].second.size) << text;
    }
  }
  // Each text is declined by the plain reader, whether it is valid JSON or not. Note that 19
  // digits are declined where the 18 above are read.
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

// Every refusal must start with the fixed prefix, contain the expected description and report a
// position with "line ".
TEST(ClientManifest, RefusesInvalidDocuments) {
  struct Case {
    std::string text;
    std::string description;
  };
  // Limits traced from the cases: size is unsigned 64-bit, so 18446744073709551616 (2^64) no
  // longer fits and is reported as floating point. The version is signed 64-bit, so
  // 9223372036854775808 (2^63) fails with "expected i64". A byte order mark is refused outright.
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
  // no_proxy lists the loopback hosts so that requests to the test server skip any proxy
  // configured in the environment.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::LoopbackServer server_;
};

TEST_F(ManifestLoadTest, RequestsTheManifestBesideTheClientUrl) {
  // Invalid UTF-8 is replaced before reading, so it does not spoil the document.
  server_.serve("/client.manifest.json",
                "{\"note\": \"\xFF\", \"files\": {\"a.bin\": {\"md5\": \"AA\", \"size\": 2}}}");
  // Extra trailing slashes on the base URL collapse, so every request goes to
  // /client.manifest.json.
  auto manifest = load_client_manifest(server_.url("//"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->at("a.bin").md5, "aa");
  ASSERT_FALSE(server_.requests().empty());
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.target, "/client.manifest.json");
  }
  EXPECT_EQ(manifest_url("http://h/c///"), "http://h/c/client.manifest.json");
}

// Flattens a map into key and "path md5 size" pairs in iteration order, with "-" for an absent
// size, so two maps compare equal only when keys, values and order all match.
std::vector<std::pair<std::string, std::string>> entries_of(const ManifestMap& manifest) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, entry] : manifest) {
    entries.emplace_back(key, fmt::format("{} {} {}", entry.path, entry.md5,
                                          entry.size ? std::to_string(*entry.size) : "-"));
  }
  return entries;
}

// A manifest is read as it arrives, in pieces of any size, never held
// whole: the map is the one of the whole text, in one request. Where the
// text is not in the plain form, or an entry is longer than the reader looks
// ahead, it is read again whole.
TEST_F(ManifestLoadTest, IsReadAsItArrivesInPiecesOfAnySize) {
  // 4000 entries whose folder is 1 + i % 40 letters 'd'; for example, i = 41 gives two. Each entry
  // has digest kDigest and size i, after a top-level note with nested values.
  std::string text = "{\"version\": 7, \"note\": {\"a\": [1, 2]},\n \"files\": {";
  for (int i = 0; i < 4000; ++i) {
    text += fmt::format("{}\"Data\\\\{}/file{}.bin\": {{\"md5\": \"{}\", \"size\": {}}}",
                        i == 0 ? "" : ",\n  ", std::string(1 + i % 40, 'd'), i, kDigest, i);
  }
  text += "}}\n";
  const auto expected = parse_client_manifest(text);
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_EQ(expected->size(), 4000u);

  struct Case {
    std::string name;
    std::string text;
    // Whether an entry past the lookahead is read as it comes depends on
    // how much arrives at once.
    std::size_t fewest_requests;
    std::size_t most_requests;
  };
  // 100 KiB of text in one field, which exceeds the reader's lookahead.
  const std::string long_note(100 * 1024, 'n');
  // The fraction case drops the final "}\n", leaving files closed, and adds a top-level 1.5; the
  // plain form fails only at the end, so exactly two requests are made. The lookahead case drops
  // "}}\n" to reopen files and appends an entry holding long_note, then closes entry, files and
  // document.
  const std::vector<Case> cases = {
      {"plain", text, 1, 1},
      {"a fraction at the end", text.substr(0, text.size() - 2) + ", \"v\": 1.5}\n", 2, 2},
      {"an entry past the lookahead",
       text.substr(0, text.size() - 3) + ", \"z\": {\"md5\": \"1\", \"x\": \"" + long_note +
           "\"}}}",
       1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = parse_client_manifest(c.text);
    ASSERT_TRUE(whole) << whole.error();
    // Pieces of 1 MiB, 4093 and 7 bytes.
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      server_.clear_requests();
      // Chunked, in pieces of its own size: no length announced.
      server_.on_get("/c/client.manifest.json", [&](const test::Request&) {
        test::Response response;
        response.stream = [&, piece](std::uint64_t offset) {
          // Returns the piece starting at offset, and an empty string once offset reaches the end
          // of the text.
          return offset < c.text.size() ? c.text.substr(offset, piece) : std::string();
        };
        return response;
      });
      const auto read = load_client_manifest(server_.url("/c"));
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(entries_of(*read), entries_of(*whole));
      EXPECT_GE(server_.count("/c/client.manifest.json"), c.fewest_requests);
      EXPECT_LE(server_.count("/c/client.manifest.json"), c.most_requests);
    }
  }

  // With its length announced; a connection lost halfway is read again from
  // the start, and nothing of the first try stays.
  server_.serve("/d/client.manifest.json", text);
  // The first response is cut after half the body. Two requests and a map equal to the whole
  // text's show the retry starts over and keeps nothing of the cut read.
  server_.add_fault("/d/client.manifest.json", test::Fault::short_body(text.size() / 2));
  base::ManualClock clock;
  const auto channel = std::make_shared<test::RecordingChannel>();
  ServerOutage outage(DownloadOptions{&clock}, std::make_shared<RunControl>(), channel);
  const auto read = load_client_manifest(server_.url("/d"), &outage);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(entries_of(*read), entries_of(*expected));
  EXPECT_EQ(server_.count("/d/client.manifest.json"), 2u);
}

// Keys and digests that texts read before hold are taken from them.
TEST_F(ManifestLoadTest, TakesTheKeysAndDigestsOfKnownTexts) {
  KeyTable<std::string_view> known;
  // adopt keeps the text and returns a view of it. In "a.bin=<32 hex>\nb.bin=other\n", a.bin is at
  // 0, its digest at 6..38, b.bin at 39 and "other" at 45, which gives the offsets below.
  const std::string_view lines = known.adopt(fmt::format("a.bin={0}\nb.bin=other\n", kDigest));
  known.insert_or_assign(lines.substr(0, 5), lines.substr(6, 32));
  known.insert_or_assign(lines.substr(39, 5), lines.substr(45, 5));
  server_.serve("/client.manifest.json",
                fmt::format(R"({{"files": {{"a.bin": {{"md5": "{0}"}}, "b.bin": {{"md5": "{0}"}},
                             "c.bin": {{"md5": "{0}"}}}}}})",
                            kDigest));
  const auto manifest =
      load_client_manifest(server_.url(), nullptr, [&] { return KnownTexts(known); });
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_EQ(manifest->size(), 3u);
  const auto& a = *manifest->find("a.bin");
  // Pointer equality shows a's key, path and digest are views into the known text, not copies.
  EXPECT_EQ(a.first.data(), lines.data());
  EXPECT_EQ(a.second.path.data(), lines.data());
  EXPECT_EQ(a.second.md5.data(), lines.data() + 6);
  const auto& b = *manifest->find("b.bin");
  EXPECT_EQ(b.first.data(), lines.data() + 39);
  EXPECT_EQ(b.second.md5, kDigest);
  // b's key comes from the known text, but its digest differs from the known "other", so holds is
  // false for it, as it is for c's key, which the known text lacks.
  EXPECT_FALSE(manifest->holds(b.second.md5));
  EXPECT_FALSE(manifest->holds(manifest->find("c.bin")->first));
}

TEST_F(ManifestLoadTest, FailuresNameTheManifestFile) {
  auto missing = load_client_manifest(server_.url("/c"));
  ASSERT_FALSE(missing.has_value());
  // A fetch failure names the manifest file in parentheses, then the full request URL and the HTTP
  // status.
  EXPECT_EQ(missing.error(),
            "Не удалось загрузить манифест клиента (client.manifest.json): Запрос " +
                server_.url("/c/client.manifest.json") + ": HTTP 404 Not Found");

  server_.serve("/c/client.manifest.json", "{\"files\": 1}");
  auto broken = load_client_manifest(server_.url("/c"));
  ASSERT_FALSE(broken.has_value());
  // A parse failure keeps the same load prefix followed by the parser's own message.
  EXPECT_THAT(broken.error(),
              StartsWith("Не удалось загрузить манифест клиента (client.manifest.json): "
                         "Манифест клиента повреждён: "));
}

}  // namespace
}  // namespace tolm::files
