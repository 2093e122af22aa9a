/*
 * Checks Store as a JSON key/value file: open loads it or starts empty, set and remove change the
 * values in memory, and save writes the whole file with owner-only mode. Content that is not a
 * JSON object is moved to a ".corrupt" file with an error logged and the store starts empty, while
 * a path that cannot be read at all fails the open. Saves from several threads never leave a torn
 * file and end with the newest values, and a save removes a temporary left by a killed save.
 */
#include "base/store.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace tolm::base {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(Store, RoundTripKeepsValuesAcrossReopen) {
  TempDir dir;
  auto path = dir / "data" / "launcher.json";
  {
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE((*store)->has("clients"));
    (*store)->set("legacyMigrationDone", true);
    (*store)->set("pendingGameDir", "/games/Tolm");
    (*store)->set("clients", Json::parse(R"({"clients":{"main":{"game_dir":"/g"}}})"));
    (*store)->set("gone", 1);
    // remove reports whether the key was there: true the first time, false once it is gone.
    EXPECT_TRUE((*store)->remove("gone"));
    EXPECT_FALSE((*store)->remove("gone"));
    ASSERT_TRUE((*store)->save());
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the owner may read and write the saved file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto reopened = Store::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->get("legacyMigrationDone"), Json(true));
  EXPECT_EQ((*reopened)->get("pendingGameDir"), Json("/games/Tolm"));
  EXPECT_EQ((*reopened)->get("clients")->at("clients").at("main").at("game_dir"), "/g");
  EXPECT_FALSE((*reopened)->get("gone"));
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Store, UnreadableContentIsMovedAsideAndTheStoreStartsEmpty) {
  // A truncated object, an array, empty text and a bare string are all treated as unreadable,
  // since none of them is a JSON object.
  for (const char* content : {"{\"clients\": {", "[1,2]", "", "\"text\""}) {
    SCOPED_TRACE(content);
    TempDir dir;
    // The log is pointed into this folder so the error line about the moved file can be read back
    // below.
    init_log(dir / "logs");
    auto path = dir / "launcher.json";
    write_file(path, content);
    auto store = Store::open(path);
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE((*store)->has("clients"));
    EXPECT_EQ(read_file(dir / "launcher.json.corrupt"), content);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(read_file(dir / "logs" / "launcher.log").find("[ERROR] store: "), std::string::npos);
    ASSERT_TRUE((*store)->save());
    // A store with no keys saves as an empty object.
    EXPECT_EQ(read_file(path), "{}");
  }
}

TEST(Store, AFileThatCannotBeReadFailsTheOpen) {
  TempDir dir;
  auto path = dir / "launcher.json";
  // A folder at the path cannot be read as a file, and open reports this instead of moving it
  // aside.
  std::filesystem::create_directory(path);  // a folder where the file should be
  EXPECT_FALSE(Store::open(path));
}

TEST(Store, SaveReplacesTheFileWholeAndConcurrentSavesLeaveTheNewest) {
  TempDir dir;
  auto path = dir / "launcher.json";
  auto store = *Store::open(path);
  ASSERT_TRUE(store->save());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        store->set("k" + std::to_string(t), i);
        // Each thread's last set is i = 49, so after all threads join and the file is reopened,
        // every key from k0 to k3 must read 49.
        ASSERT_TRUE(store->save());
      }
    });
  }
  // A reader never sees a torn file while saves go on.
  for (int i = 0; i < 200; ++i) {
    std::string text = read_file(path);
    if (!text.empty()) {
      ASSERT_TRUE(Json::accept(text)) << text;
    }
  }
  for (auto& w : writers) w.join();
  auto reopened = *Store::open(path);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reopened->get("k" + std::to_string(t)), Json(49));
}

// A save killed before its rename leaves a temporary beside the store; the
// next save takes it away.
TEST(Store, SaveRemovesTheTemporaryOfAKilledSave) {
  TempDir dir;
  auto path = dir / "launcher.json";
  write_file(dir / ".launcher.json.k1LLed", "{\"torn");
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error();
  (*store)->set("legacyMigrationDone", true);
  ASSERT_TRUE((*store)->save());
  EXPECT_FALSE(std::filesystem::exists(dir / ".launcher.json.k1LLed"));
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tolm::base
