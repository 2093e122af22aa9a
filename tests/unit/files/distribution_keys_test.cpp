/*
 * Checks the key helpers that classify manifest and listing names. path_form swaps separators, and
 * lookup_key also folds ASCII case. is_protected_key, is_unsafe_key and is_archive_key are
 * table-driven through KeyCase. normalize_key produces folder forms that key_in_set and
 * drop_keys_in_set match against. The content URL helpers percent-encode keys byte by byte.
 */
#include "files/distribution_keys.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/content_url.hpp"

namespace tolm::files {
namespace {

struct KeyCase {
  std::string key;
  bool expected;
};

TEST(DistributionKeys, Forms) {
  EXPECT_EQ(path_form("Data\\Maps\\Town.RFS"), "Data/Maps/Town.RFS");
  EXPECT_EQ(lookup_key("Data\\Maps\\Town.RFS"), "data/maps/town.rfs");
  // Spaces are kept; only separators and ASCII case change.
  EXPECT_EQ(lookup_key(" Lead"), " lead");
  // Only ASCII letters fold.
  EXPECT_EQ(lookup_key("\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5/A"),
            "\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5/a");
}

TEST(DistributionKeys, ProtectedKeys) {
  // Protected: top-level logs, backups, screenshot and weber_log folders in any case and
  // separator, the exact top-level names .gver, .cver, DevMode.json and client.manifest.json, and
  // anything ending in a slash. Under env/ only option.cfg directly is allowed, and under gmark/
  // only readme.txt.
  const std::vector<KeyCase> cases = {
      {"", true},
      {"folder/", true},
      {"tools\\", false},  // the folder test looks at the key as received
      {"LOGS\\chat.txt", true},
      {"logs/a.txt", true},
      {"logs", false},
      {"logsX/a.txt", false},
      {"sub/logs/a.txt", false},
      {"Backups/x.bin", true},
      {"screenshot/1.png", true},
      {"weber_log/x", true},
      {".gver", true},
      {".GVER", true},
      {"Data/.gver", false},
      {".cver", true},
      {"DevMode.json", true},
      {"client.manifest.json", true},
      {"client.manifest.json.bak", false},
      {"env/option.cfg", false},
      {"ENV\\Option.CFG", false},
      {"env/other.cfg", true},
      {"env/sub/option.cfg", true},
      {"env\\sub\\option.cfg", true},
      {"env/", true},
      {"env\\", true},  // path form env/: the guarded folder with an empty rest
      {"env", false},
      {"gmark/readme.txt", false},
      {"gmark/notes.txt", true},
      {"gmark", false},
      {"data/file.bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_protected_key(c.key), c.expected) << c.key;
}

TEST(DistributionKeys, UnsafeKeys) {
  // Unsafe: empty, leading slash or backslash, drive letter, a whole "." or ".." segment, an empty
  // segment, a trailing separator or an embedded NUL. ".." inside a longer segment is fine.
  const std::vector<KeyCase> cases = {
      {"data/file.bin", false},
      {"Data\\file.bin", false},
      {"a b/c d.txt", false},
      {"..x/y..", false},
      {"", true},
      {"/etc/passwd", true},
      {"\\server\\share", true},
      {"C:/Windows/x.dll", true},
      {"c:x", true},
      {"../outside.txt", true},
      {"data/../../outside.txt", true},
      {"data\\..\\..\\outside.txt", true},
      {"./a", true},
      {"a/./b", true},
      {"a//b", true},
      {"a/b/", true},
      {"tools\\", true},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unsafe_key(c.key), c.expected) << c.key;
}

TEST(DistributionKeys, ArchiveKeys) {
  const std::vector<KeyCase> cases = {
      {"Data/Pack.ZIP", true},       {"data\\pack.zip", true}, {".zip", true},
      {"patches/12-fix.zip", false}, {"MyPatches.zip", false}, {"data/pack.zip.bak", false},
      {"data/zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_archive_key(c.key), c.expected) << c.key;
}

TEST(DistributionKeys, FolderFormsAndSets) {
  // normalize_key drops a .zip ending, swaps separators, folds case and ends with exactly one
  // slash; ".zip" and "" both give "/".
  EXPECT_EQ(normalize_key("Data\\Foo.ZIP"), "data/foo/");
  EXPECT_EQ(normalize_key("data/foo"), "data/foo/");
  EXPECT_EQ(normalize_key("data/foo/"), "data/foo/");
  EXPECT_EQ(normalize_key(".zip"), "/");
  EXPECT_EQ(normalize_key(""), "/");

  const FolderSet set = {"data/foo/"};
  // Membership uses the lookup form of the key and needs the whole folder prefix including its
  // slash, so "data/foo" and "data/foobar/..." miss.
  EXPECT_TRUE(key_in_set("data/foo/x.bin", set));
  EXPECT_TRUE(key_in_set("DATA\\FOO\\sub\\x.bin", set));
  EXPECT_FALSE(key_in_set("data/foo", set));
  EXPECT_FALSE(key_in_set("data/foobar/x.bin", set));
  EXPECT_FALSE(key_in_set("data/foo/x.bin", FolderSet{}));

  ListingMap listing = {
      {"data/foo.zip", {"Data/Foo.zip", 1}},
      {"data/foo/a.txt", {"Data/Foo/a.txt", 2}},
      {"data/b.txt", {"data/b.txt", 3}},
  };
  // Only keys inside the folder go; the archive key data/foo.zip stays.
  drop_keys_in_set(listing, set);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_TRUE(listing.contains("data/foo.zip"));
  EXPECT_TRUE(listing.contains("data/b.txt"));
}

TEST(ContentUrls, KeysAreEncodedByteByByte) {
  // Bytes outside letters, digits, "-._~" and "/" become %XX in upper-case hex, each byte of a
  // multi-byte character separately.
  EXPECT_EQ(encode_marker("a b+c/d"), "a%20b%2Bc/d");
  EXPECT_EQ(encode_marker("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_marker(""), "");
  EXPECT_EQ(encode_marker("A-z_0.9~/"), "A-z_0.9~/");
  EXPECT_EQ(encode_marker("?#%&="), "%3F%23%25%26%3D");
  // The base loses its trailing slashes and is joined with one slash to the encoded key.
  EXPECT_EQ(client_file_url("http://h/c//", "Data/Мир 1.bin"),
            "http://h/c/Data/%D0%9C%D0%B8%D1%80%201.bin");
  EXPECT_EQ(without_trailing_slashes("http://h///"), "http://h");
}

}  // namespace
}  // namespace tolm::files
