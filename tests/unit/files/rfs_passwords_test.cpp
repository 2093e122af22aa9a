/*
 * Checks the table of archive passwords and the lookup over it. The table must have eighteen rows
 * of lowercase hex text. Lookup matches a whole relative path in any letter case, and takes a
 * backslash path as well as the slash form the table stores; a bare file name, a path under
 * another folder, a trailing space or an empty string find nothing.
 */
#include "files/rfs_passwords.hpp"

#include <gtest/gtest.h>

namespace tolm::files {
namespace {

TEST(RfsPasswords, TableHasEighteenRowsOfHexText) {
  auto table = rfs_archive_passwords();
  ASSERT_EQ(table.size(), 18u);
  int short_ones = 0;
  for (const RfsArchivePassword& row : table) {
    // Exactly two rows are one character shorter than the rest, as the count checked after the
    // loop pins down.
    EXPECT_TRUE(row.password.size() == 48 || row.password.size() == 47) << row.archive;
    if (row.password.size() == 47) ++short_ones;
    // npos means every character is a lowercase hex digit, so an uppercase letter anywhere would
    // fail.
    EXPECT_EQ(row.password.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  }
  EXPECT_EQ(short_ones, 2);
  EXPECT_EQ(table.front().archive, "etc/etc.rfs");
  EXPECT_EQ(table.back().archive, "texture/Texture.rfs");
}

TEST(RfsPasswords, LookupByWholeRelativePath) {
  struct Case {
    const char* relative;
    const char* password;  // nullptr: no password
  };
  // The positive cases cover letter case and both separators. The nullptr cases show that the
  // match is on the whole path, not its file name or a suffix, and that the path is not trimmed.
  const Case cases[] = {
      {"gui\\gui.rfs", "5e0a7c19d2b84f63a0e17c5b92d4f806a3c1e75b09d28f4a"},
      {"GUI\\GUI.RFS", "5e0a7c19d2b84f63a0e17c5b92d4f806a3c1e75b09d28f4a"},
      {"etc/etc.rfs", "5e0a7c19d2b84f63a0e17c5b92d4f806a3c1e75b09d28f4a"},
      {"MapData\\mapdata.rfs", "d5a0c8e31f7b94e26a0d5c8e13b7f94a62e0c5d8a1f37b9e"},
      {"flags\\flags.rfs", "a2c7f1e0b9d34a65c8e2f0b17d9a3c56e4f8b1d02a7c93e"},
      {"texture\\terrain\\Terrain.rfs", "1c5f9b3d7a0e2c68f4b1d9a5e3c7f0b26d8a4e1f3c9b5d7"},
      // Four archives share the file name texture.rfs under different passwords.
      {"texture\\Texture.rfs", "8f4a0e6c2b9d1f57e3a8c0d4b6f2e19a7c5d3b0e8f4a16c2"},
      {"character\\texture\\texture.rfs", "3f9c1a07e5d28b46c0f3a9e17d52b8406c1f3e9a07d5b284"},
      {"effect\\texture\\texture.rfs", "19d7e3a05c8f2b64e1d9a07c3f5b82e46d10a9c7e3f5b280"},
      {"Speedtree\\Texture\\texture.rfs", "b1f5d9a3e07c2846b0f1d5a9e3c70b48f2e6d1a5c9b037e4"},
      {"octree\\octree.rfs", "b1f5d9a3e07c2846b0f1d5a9e3c70b48f2e6d1a5c9b037e4"},
      {"gui.rfs", nullptr},
      {"other\\gui\\gui.rfs", nullptr},
      {"gui\\gui.rfs ", nullptr},
      {"data\\data.rfs", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = rfs_password_for(c.relative);
    // A null expected password means the lookup must give an empty optional.
    if (c.password == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.relative;
    } else {
      ASSERT_TRUE(got.has_value()) << c.relative;
      EXPECT_EQ(*got, c.password) << c.relative;
    }
  }
}

}  // namespace
}  // namespace tolm::files
