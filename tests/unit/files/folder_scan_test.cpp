/*
 * Tests scan_folder_files, which tells whether a game folder already holds any file named in the
 * client manifest fetched from a base URL, or that file's .download or .download.state companion.
 * A local loopback server serves the manifest, and a marker file in the folder settles the answer
 * before any request. Each case uses a fresh temporary folder, so the answers come only from the
 * files it creates.
 */
#include "files/folder_scan.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

using ::testing::StartsWith;

class FolderScanTest : public ::testing::Test {
 protected:
  // Keeps requests to the loopback server away from any configured proxy.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::LoopbackServer server_;
  test::TempDir game_;

  void SetUp() override {
    // Keys mix '/' and '\' and some entries lack md5 or size, so the scan must cope with each
    // form.
    server_.serve("/c/client.manifest.json", R"({"files": {
      "Data\\Pack.rfs": {"md5": "aa", "size": 1},
      "bin/game.exe": {"md5": "bb"},
      "logs/game.log": {"md5": "cc"},
      "nodigest.txt": {"size": 3}
    }})");
  }

  // Uses a base URL with a trailing slash, while the cases below omit it; both reach the same
  // manifest path.
  Result<bool> scan() { return scan_folder_files(game_.path(), server_.url("/c/")); }
};

TEST_F(FolderScanTest, AnswersFromTheFolderAndTheManifest) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    bool expected;
  };
  // Only regular files or links to them count. Per these cases, logs/game.log, nodigest.txt and
  // unlisted names do not, and a lower-cased name misses a mixed-case key.
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{"Data/Pack.rfs"}, {}, true},  // a key written with '\' names the same file
      {{"bin/game.exe.download"}, {}, true},
      {{"bin/game.exe.download.state"}, {}, true},
      {{}, {"bin/game.exe", "Data/Pack.rfs.download"}, false},  // folders do not count
      {{"logs/game.log", "nodigest.txt", "other.txt"}, {}, false},
      {{"data/pack.rfs"}, {}, false},  // file names keep the key's spelling
  };
  for (const auto& c : cases) {
    test::TempDir game;
    for (const auto& file : c.files) test::write_file(game / file, "x");
    for (const auto& folder : c.folders) std::filesystem::create_directories(game / folder);
    auto found = scan_folder_files(game.path(), server_.url("/c"));
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, c.expected) << ::testing::PrintToString(c.files)
                                  << ::testing::PrintToString(c.folders);
  }
  // One manifest fetch per scanned folder, with no cache between scans.
  EXPECT_EQ(server_.count("/c/client.manifest.json"), cases.size());

  // Links are followed: one to a file counts, a dangling one does not.
  struct Link {
    std::string name;
    std::string target;
    bool expected;
  };
  for (const auto& link : std::vector<Link>{{"bin/game.exe", "elsewhere.bin", true},
                                            {"bin/game.exe.download.state", "elsewhere.bin", true},
                                            {"bin/game.exe", "missing.bin", false},
                                            {"bin/game.exe.download", "missing.bin", false}}) {
    test::TempDir game;
    test::write_file(game / "elsewhere.bin", "x");
    std::filesystem::create_directories(game / "bin");
    std::filesystem::create_symlink(game / link.target, game / link.name);
    auto found = scan_folder_files(game.path(), server_.url("/c"));
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, link.expected) << link.name << " → " << link.target;
  }
}

// The server dies at the end of its block, so its URL refuses connections, and success there
// proves the markers answered without a request.
TEST_F(FolderScanTest, MarkersAnswerWithoutARequest) {
  std::string dead_url;
  {
    test::LoopbackServer gone;
    dead_url = gone.url("/c");
  }
  for (const char* marker : {".gver", ".cver"}) {
    test::TempDir game;
    test::write_file(game / marker, "");
    auto found = scan_folder_files(game.path(), dead_url);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(*found);
  }
  // A marker that is a folder is no marker.
  std::filesystem::create_directories(game_ / ".gver");
  // A .gver folder is not a marker, so the scan fetches the manifest, and the dead URL turns that
  // into an error.
  auto unreachable = scan_folder_files(game_.path(), dead_url);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error(),
              StartsWith("Не удалось загрузить манифест клиента (client.manifest.json): "));
}

// With an empty files map, nothing in the folder can match, so a stray file still gives false.
TEST_F(FolderScanTest, AnEmptyManifestFindsNothing) {
  server_.serve("/c/client.manifest.json", R"({"files": {}})");
  test::write_file(game_ / "anything.bin", "x");
  auto found = scan();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_FALSE(*found);
}

}  // namespace
}  // namespace tolm::files
