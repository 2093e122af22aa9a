// The client files sync and its repair stage end to end: a loopback content
// server (listing, manifest, files, an archive, a numbered patch) and a game
// folder in a temporary directory.
#include "files/client_files_sync.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "download_fixtures.hpp"
#include "files/download_state.hpp"
#include "files/file_verify.hpp"
#include "files/queued_repair.hpp"
#include "files/verified_cache.hpp"
#include "support/content_server.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"
#include "sync_child.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using test::ContentServer;
using Described = ContentServer::Described;
using std::chrono::milliseconds;

struct DistributedFile {
  std::string key;
  std::string body;
  Described described = Described::both;
};

// A small distribution: plain files in both descriptions, a listed-only file,
// an archive with a stale listed file inside its folder, a numbered patch, a
// protected key and a key that only the manifest names.
std::vector<DistributedFile> distribution() {
  return {
      {"a.txt", "alpha\n"},
      {"B.txt", "bravo bravo\n"},
      {"data/bin/tool.dat", test::random_bytes(3000, 11)},
      {"readme.md", "read me", Described::listing_only},
      {"maps.zip", test::zip_bytes({{"one.map", "map one"}, {"sub/two.map", "map two"}})},
      {"maps/stale.map", "left inside the archive's folder", Described::listing_only},
      {"patches/001-fix.zip", test::zip_bytes({{"docs/fix.txt", "patched"}}),
       Described::listing_only},
      {"logs/old.log", "a protected key", Described::listing_only},
      {"extra.dll", "named by the manifest only", Described::manifest_only},
  };
}

// The keys the first check fetches, in queue order.
const std::vector<std::string> kFetched = {
    "a.txt", "B.txt", "data/bin/tool.dat", "maps.zip", "patches/001-fix.zip", "readme.md"};

std::string body_of(const std::string& key) {
  for (const auto& file : distribution()) {
    if (file.key == key) return file.body;
  }
  return {};
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".download") || name.ends_with(".state")) out.push_back(name);
  }
  return out;
}

class ClientFilesSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::init_log(dir_ / "logs");
    fs::create_directories(game_);
    for (const auto& file : distribution()) server_.put(file.key, file.body, file.described);
  }

  Result<bool> sync(bool full = false) {
    return sync_client_files(game_, server_.url(), control_, reporter_, full, options_);
  }
  std::vector<std::string> log(std::string_view level) const {
    return test::log_messages(dir_ / "logs", level);
  }
  bool logged(std::string_view level, const std::string& line) const {
    const auto lines = log(level);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string game_file(const std::string& key) const { return test::file_bytes(game_ / key); }
  VerifiedFilesCache gver() const { return read_gver(game_ / ".gver"); }

  // The first check, asserted to change the folder; the recordings start over.
  void fill_folder() {
    auto first = sync();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    server_.server().clear_requests();
    channel_->clear();
  }

  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir_;
  test::ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_ / "cache").c_str()};
  fs::path game_ = dir_ / "game";
  ContentServer server_;
  std::shared_ptr<test::RecordingChannel> channel_ = std::make_shared<test::RecordingChannel>();
  base::ManualClock clock_;
  ProgressReporter reporter_ = new_progress_reporter(channel_, clock_);
  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
  DownloadOptions options_{&clock_};
};

TEST_F(ClientFilesSyncTest, FirstCheckBringsAnEmptyFolderToTheDistribution) {
  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);

  for (const auto& key : kFetched) EXPECT_EQ(game_file(key), body_of(key)) << key;
  EXPECT_EQ(game_file("maps/one.map"), "map one");
  EXPECT_EQ(game_file("maps/sub/two.map"), "map two");
  EXPECT_EQ(game_file("docs/fix.txt"), "patched");
  EXPECT_FALSE(fs::exists(game_ / "maps/stale.map"));
  EXPECT_FALSE(fs::exists(game_ / "extra.dll"));
  EXPECT_FALSE(fs::exists(game_ / "logs"));
  EXPECT_TRUE(leftovers(game_).empty());
  for (const std::string never : {"maps/stale.map", "logs/old.log", "extra.dll"}) {
    EXPECT_EQ(server_.requests_for(never), 0u) << never;
  }

  const VerifiedFilesCache expected = {
      {"a.txt", test::md5_hex("alpha\n")},
      {"b.txt", test::md5_hex("bravo bravo\n")},
      {"data/bin/tool.dat", test::md5_hex(body_of("data/bin/tool.dat"))},
      {"maps.zip", test::md5_hex(body_of("maps.zip"))},
      {"patches/001-fix.zip", fmt::format("size:{}", body_of("patches/001-fix.zip").size())},
      {"readme.md", "size:7"},
  };
  EXPECT_EQ(gver(), expected);

  const auto messages = channel_->messages();
  ASSERT_GE(messages.size(), 2u + 7u + 3u);
  EXPECT_EQ(messages[0].text, "Загрузка списка файлов с сервера…");
  EXPECT_EQ(messages[0].percent, 0.0f);
  EXPECT_EQ(messages[1].text, "Список файлов загружен: 7");
  EXPECT_FALSE(messages[1].percent.has_value());
  // One message per verified key, in the order the tasks began.
  std::multiset<std::string> verified_texts;
  std::multiset<float> verified_percents, expected_percents;
  for (std::size_t i = 0; i < 7; ++i) {
    verified_texts.insert(messages[2 + i].text);
    verified_percents.insert(messages[2 + i].percent.value_or(-1));
    expected_percents.insert(static_cast<float>(i + 1) / 7.0f * 50.0f);
  }
  EXPECT_EQ(verified_texts,
            (std::multiset<std::string>{"B.txt", "a.txt", "data/bin/tool.dat", "extra.dll",
                                        "maps.zip", "patches/001-fix.zip", "readme.md"}));
  EXPECT_EQ(verified_percents, expected_percents);
  std::vector<std::string> downloads;
  for (const auto& message : messages) {
    if (message.text.starts_with("Загрузка ") && !message.percent) {
      downloads.push_back(message.text.substr(std::string("Загрузка ").size()));
    }
  }
  EXPECT_EQ(downloads, kFetched);
  const auto n = messages.size();
  EXPECT_EQ(messages[n - 3].text, "Распаковка архивов…");
  EXPECT_EQ(messages[n - 3].percent, 98.0f);
  EXPECT_EQ(messages[n - 2].text, "Применение патчей…");
  EXPECT_EQ(messages[n - 2].percent, 99.0f);
  EXPECT_EQ(messages[n - 1].text, "Обновление клиента завершено");
  EXPECT_EQ(messages[n - 1].percent, 100.0f);

  std::uint64_t queued_bytes = 0;
  for (const auto& key : kFetched) queued_bytes += body_of(key).size();
  EXPECT_TRUE(logged("INFO", "check_files: листинг S3: 7 файлов, манифест: 5 файлов"));
  EXPECT_TRUE(logged("INFO", fmt::format("check_files: проверено записей: 7, в очереди на "
                                         "скачивание: 6 ({} байт)",
                                         queued_bytes)));
  EXPECT_TRUE(logged("INFO", "check_files: скачан a.txt (6 байт)"));
  EXPECT_TRUE(log("WARN").empty());
}

TEST_F(ClientFilesSyncTest, SecondCheckIsUpToDateAndFetchesNoFile) {
  fill_folder();
  const auto gver_before = gver();

  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(server_.file_requests(), 0u);
  EXPECT_EQ(gver(), gver_before);
  const auto messages = channel_->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().text, "Файлы игры актуальны");
  EXPECT_EQ(messages.back().percent, 100.0f);
  EXPECT_TRUE(
      logged("INFO", "check_files: проверено записей: 7, в очереди на скачивание: 0 (0 байт)"));
}

TEST_F(ClientFilesSyncTest, ANormalCheckThatChangesNothingLeavesTheCacheFileAlone) {
  fill_folder();
  // The same records in a form no writer makes: a rewrite would show.
  std::string odd = "kept as it was\r\n";
  for (const auto& [key, signature] : gver())
    odd.append(key).append("=").append(signature) += "\r\n";
  test::write_file(game_ / ".gver", odd);

  auto unchanged = sync();
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(test::file_bytes(game_ / ".gver"), odd);

  // A key whose file went away changes the records: written again.
  fs::remove(game_ / "readme.md");
  auto repaired = sync();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_TRUE(*repaired);
  EXPECT_NE(test::file_bytes(game_ / ".gver"), odd);
  const auto records = gver();
  EXPECT_EQ(records.at("readme.md"), "size:7");

  // A full check writes it whatever it finds.
  const std::string canonical = test::file_bytes(game_ / ".gver");
  test::write_file(game_ / ".gver", "kept as it was\n" + canonical);
  auto full = sync(true);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(test::file_bytes(game_ / ".gver"), canonical);
}

TEST(ClientFilesSyncOrder, AFullCheckHashesTheLargestFilesFirst) {
  test::ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  test::TempDir dir;
  test::ScopedEnv cache_home{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  base::init_log(dir / "logs");
  const fs::path game = dir / "game";
  ContentServer server;
  // Key order is the reverse of size order.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"a.bin", 100}, {"b.bin", 5000}, {"c.bin", 20}, {"d/e.bin", 70000}, {"f.bin", 3000}};
  for (const auto& [key, size] : files) {
    server.put(key, test::random_bytes(size, static_cast<unsigned>(size)));
    test::write_file(game / key, test::random_bytes(size, static_cast<unsigned>(size)));
  }
  auto channel = std::make_shared<test::RecordingChannel>();
  base::ManualClock clock;
  DownloadOptions options{&clock};
  auto result = sync_client_files(game, server.url(), std::make_shared<RunControl>(),
                                  new_progress_reporter(channel, clock), true, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  const auto texts = channel->texts();
  ASSERT_GE(texts.size(), 2u + files.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 2, texts.begin() + 2 + 5),
            (std::vector<std::string>{"d/e.bin", "b.bin", "f.bin", "a.bin", "c.bin"}));
}

TEST_F(ClientFilesSyncTest, OnlyAFullCheckCatchesASameSizeCorruption) {
  fill_folder();
  test::write_file(game_ / "a.txt", "alphX\n");
  test::write_file(game_ / "B.txt", "bravo bravo\n");  // rewritten, same bytes

  auto normal = sync();
  ASSERT_TRUE(normal) << normal.error();
  EXPECT_FALSE(*normal);  // the cache vouches for the size
  EXPECT_EQ(game_file("a.txt"), "alphX\n");

  auto full = sync(true);
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(*full);
  EXPECT_EQ(game_file("a.txt"), "alpha\n");
  EXPECT_EQ(server_.requests_for("a.txt"), 1u);  // one request: the size is known
  EXPECT_EQ(server_.requests_for("B.txt"), 0u);
  EXPECT_EQ(server_.requests_for("data/bin/tool.dat"), 0u);
  EXPECT_EQ(gver().at("a.txt"), test::md5_hex("alpha\n"));
}

// A file without a digest stands by its listed length in a full check too,
// which reads the digests without asking each file's length first.
TEST_F(ClientFilesSyncTest, AFullCheckWeighsAFileWithoutADigestByItsLength) {
  fill_folder();
  auto kept = sync(true);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(server_.requests_for("readme.md"), 0u);

  test::write_file(game_ / "readme.md", "read");  // cut short
  auto fetched = sync(true);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_TRUE(*fetched);
  EXPECT_EQ(game_file("readme.md"), "read me");
  EXPECT_EQ(server_.requests_for("readme.md"), 1u);
}

TEST_F(ClientFilesSyncTest, MatchingBackupIsRestoredAndAStaleOneDeleted) {
  fill_folder();
  fs::remove(game_ / "B.txt");
  test::write_file(game_ / "backups/B.txt", "bravo bravo\n");
  fs::remove(game_ / "a.txt");
  test::write_file(game_ / "backups/a.txt", "stale\n");

  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(game_file("B.txt"), "bravo bravo\n");
  EXPECT_EQ(server_.requests_for("B.txt"), 0u);
  EXPECT_EQ(game_file("backups/B.txt"), "bravo bravo\n");  // the backup stays
  EXPECT_EQ(game_file("a.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(game_ / "backups/a.txt"));
  EXPECT_GE(server_.requests_for("a.txt"), 1u);

  const auto texts = channel_->texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Восстановление из бэкапа B.txt"), texts.end());
  EXPECT_TRUE(logged("INFO", "check_files: восстановлен из бэкапа B.txt"));
  EXPECT_EQ(gver().at("b.txt"), test::md5_hex("bravo bravo\n"));
}

TEST_F(ClientFilesSyncTest, ACorruptedDownloadIsRefusedAndNeverRecorded) {
  struct Case {
    std::string key;
    std::string served;
    std::string found;     // signature of the served bytes
    std::string expected;  // the description's
  };
  const std::string tool = body_of("data/bin/tool.dat");
  std::string same_size = tool;
  same_size[1234] = static_cast<char>(same_size[1234] ^ 0x5A);
  const std::vector<Case> cases = {
      {"data/bin/tool.dat", same_size, test::md5_hex(same_size), test::md5_hex(tool)},
      {"readme.md", "read m", "size:6", "size:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    fs::remove_all(game_);
    fs::create_directories(game_);
    server_.server().clear_requests();
    const auto slept_before = clock_.slept();
    server_.serve_instead(c.key, c.served);

    auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              fmt::format("Файл '{}' скачан повреждённым 5 раз подряд: {}, ожидалось {}. "
                          "Попробуйте позже.",
                          c.key, c.found, c.expected));
    EXPECT_FALSE(fs::exists(game_ / c.key));
    EXPECT_TRUE(leftovers(game_).empty());
    EXPECT_EQ(server_.requests_for(c.key), 5u);  // one request per attempt
    // Pauses of 1, 2, 3 and 3 seconds between the attempts.
    EXPECT_EQ(clock_.slept() - slept_before, std::chrono::seconds(9));
    const auto cache = gver();
    EXPECT_FALSE(cache.contains(lookup_key(c.key)));
    EXPECT_EQ(cache.at("a.txt"), test::md5_hex("alpha\n"));  // finished before it

    // Served right again, the next check finishes.
    server_.serve_instead(c.key, body_of(c.key));
    auto again = sync();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
    EXPECT_EQ(game_file(c.key), body_of(c.key));
  }
  std::size_t warnings = 0;
  for (const auto& line : log("WARN")) {
    if (line.starts_with("check_files: скачанный файл data/bin/tool.dat повреждён (попытка ")) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 5u);
}

TEST_F(ClientFilesSyncTest, AMissingArchiveFolderUnpacksAndPatchesAgainWithoutFetching) {
  fill_folder();
  fs::remove_all(game_ / "maps");
  fs::remove_all(game_ / "docs");

  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(server_.file_requests(), 0u);
  EXPECT_EQ(game_file("maps/one.map"), "map one");
  EXPECT_EQ(game_file("docs/fix.txt"), "patched");
}

TEST_F(ClientFilesSyncTest, AnEmptyDistributionIsUpToDate) {
  ContentServer empty;
  auto result = sync_client_files(game_, empty.url(), control_, reporter_, false, options_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(test::file_bytes(game_ / ".gver"), "\n");
  EXPECT_EQ(channel_->texts(),
            (std::vector<std::string>{"Загрузка списка файлов с сервера…",
                                      "Список файлов загружен: 0", "Файлы игры актуальны"}));
  EXPECT_TRUE(
      logged("INFO", "check_files: проверено записей: 0, в очереди на скачивание: 0 (0 байт)"));
}

// A full check that cannot finish leaves `.gver` as it was: the next normal
// check still knows what was found current.
TEST_F(ClientFilesSyncTest, AFullCheckWhoseListingFailsKeepsTheCache) {
  test::write_file(game_ / ".gver", "a.txt=size:6\n");
  server_.server().add_fault("/client/", test::Fault::status(404));
  auto result = sync(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("Запрос {}/: HTTP 404 Not Found", server_.url()));
  EXPECT_EQ(test::file_bytes(game_ / ".gver"), "a.txt=size:6\n");
}

TEST_F(ClientFilesSyncTest, AnUnwritableCacheEndsTheSyncBeforeAnyRepair) {
  fs::create_directories(game_ / ".gver/keep");
  auto result = sync();
  ASSERT_FALSE(result);
  // The system's text alone, as for every failed save of `.gver`.
  EXPECT_EQ(result.error(), "Сохранение .gver: " + base::system_error_text(EISDIR));
  EXPECT_EQ(server_.file_requests(), 0u);
}

// A file where the folder of a distributed file belongs: the text of the
// system error is Russian like the rest of the message.
TEST_F(ClientFilesSyncTest, AFileInTheWayOfAFolderIsToldInRussian) {
  test::write_file(game_ / "data", "a file, not a folder");
  auto result = sync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Создание " + (game_ / "data/bin").string() + ": Это не каталог");
}

// Files that cannot be looked at: of the checks that fail, the first in key
// order is the one told, whichever thread got to which first.
TEST_F(ClientFilesSyncTest, OfFilesThatCannotBeLookedAtTheFirstInKeyOrderIsTold) {
  fill_folder();
  for (const std::string key : {"readme.md", "data/bin/tool.dat", "a.txt"}) {
    fs::remove(game_ / key);
    fs::create_symlink(key.substr(key.rfind('/') + 1), game_ / key);  // a loop
  }
  for (const bool full : {false, true}) {
    auto result = sync(full);
    ASSERT_FALSE(result) << "full " << full;
    EXPECT_TRUE(result.error().starts_with("Чтение " + (game_ / "a.txt").string() + ": "))
        << result.error();
  }
}

// A check that brought a new archive or patch and then failed on a later
// file: the next normal check unpacks and applies what the first one fetched,
// although `.gver` and the folders would otherwise look current.
TEST_F(ClientFilesSyncTest, AnArchiveOrPatchFetchedByAFailedCheckIsAppliedByTheNextOne) {
  struct Case {
    std::string key;
    std::string body;
    std::string game_path;  // what the new content puts in the folder
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"maps.zip", test::zip_bytes({{"one.map", "map one, v2"}, {"three.map", "map three"}}),
       "maps/one.map", "map one, v2"},
      {"patches/001-fix.zip", test::zip_bytes({{"docs/fix.txt", "patched, v2"}}), "docs/fix.txt",
       "patched, v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    fs::remove_all(game_);
    fs::create_directories(game_);
    for (const auto& file : distribution()) server_.put(file.key, file.body, file.described);
    server_.put("zz/last.bin", "the last file");
    fill_folder();

    // The new content, and a file queued after it that the server refuses.
    server_.put(c.key, c.body,
                c.key.starts_with("patches/") ? Described::listing_only : Described::both);
    server_.put("zz/last.bin", "the last file, v2");
    for (int i = 0; i < 5; ++i) {
      server_.server().add_fault(ContentServer::file_path("zz/last.bin"),
                                 test::Fault::status(503).only_for_range("bytes=0-"));
    }
    auto failed = sync();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().find("не удалось скачать после 5 попыток") != std::string::npos)
        << failed.error();
    EXPECT_EQ(test::file_bytes(game_ / c.key), c.body);  // fetched, not yet applied

    server_.server().clear_faults();
    server_.server().clear_requests();
    auto again = sync();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
    EXPECT_EQ(game_file(c.game_path), c.expected);
    EXPECT_EQ(server_.requests_for(c.key), 0u);  // applied from the file on disk
    EXPECT_EQ(gver().at(lookup_key(c.key)), c.key.starts_with("patches/")
                                                ? fmt::format("size:{}", c.body.size())
                                                : test::md5_hex(c.body));

    // Applied and recorded: the check after it finds nothing to do.
    auto settled = sync();
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_FALSE(*settled);
  }
}

// Patches are applied again whenever archives are unpacked; a run stopped
// while it applies them (here: a patch file damaged on disk) leaves them to
// the next check, although the archive's folder is back.
TEST_F(ClientFilesSyncTest, PatchesStoppedHalfwayAreAppliedByTheNextCheck) {
  fill_folder();
  const std::string patch = body_of("patches/001-fix.zip");
  fs::remove_all(game_ / "maps");
  fs::remove_all(game_ / "docs");
  test::write_file(game_ / "patches/001-fix.zip", std::string(patch.size(), 'x'));
  auto stopped = sync();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("Чтение архива ")) << stopped.error();
  EXPECT_EQ(game_file("maps/one.map"), "map one");
  EXPECT_FALSE(fs::exists(game_ / "docs/fix.txt"));

  test::write_file(game_ / "patches/001-fix.zip", patch);
  auto again = sync();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
  EXPECT_EQ(game_file("docs/fix.txt"), "patched");
  EXPECT_EQ(server_.file_requests(), 0u);
}

// Links planted where the check writes (a file restored from its backup, an
// archive's entry, a patch's file, a partial download) are replaced by the
// file; what they point to is never written.
TEST_F(ClientFilesSyncTest, LinksAtTheTargetsAreReplacedNotFollowed) {
  fill_folder();
  const fs::path outside = dir_ / "outside";
  struct Case {
    std::string link;      // in the game folder
    std::string expected;  // its content after the check; empty: gone
    bool dangling;         // a missing file counts as missing, and is restored
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"B.txt", "bravo bravo\n", true,
       [&] { test::write_file(game_ / "backups/B.txt", "bravo bravo\n"); }},
      {"maps/one.map", "map one", false, [&] { fs::remove(game_ / "maps.zip"); }},
      {"docs/fix.txt", "patched", false, [&] { fs::remove(game_ / "maps.zip"); }},
      {"a.txt.download", "", false, [&] { fs::remove(game_ / "a.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove(outside);
    if (!c.dangling) test::write_file(outside, "must stay");
    fs::remove(game_ / c.link);
    fs::create_symlink(outside, game_ / c.link);
    c.arrange();

    auto result = sync();
    ASSERT_TRUE(result) << result.error();
    if (c.dangling) {
      EXPECT_FALSE(fs::exists(outside));
    } else {
      EXPECT_EQ(test::file_bytes(outside), "must stay");
    }
    if (c.expected.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(game_ / c.link))) << "partial file left";
    } else {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game_ / c.link)));
      EXPECT_EQ(game_file(c.link), c.expected);
    }
  }
  EXPECT_EQ(game_file("a.txt"), "alpha\n");
}

// What killed runs of the check leave behind goes with the next check:
// temporaries of `.gver`, unpacking and partial-state leftovers.
TEST_F(ClientFilesSyncTest, TheCheckRemovesTheLeftoversOfKilledRuns) {
  fill_folder();
  const std::vector<std::string> leftovers = {"..gver.Kil1ed", ".maps.unpacking/one.map",
                                              ".maps.replaced/one.map", "a.txt.download.state.tmp"};
  for (const auto& name : leftovers) test::write_file(game_ / name, "left by a killed run");
  fs::remove(game_ / "a.txt");

  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  for (const auto& name : leftovers) {
    EXPECT_FALSE(fs::exists(game_ / fs::path(name).begin()->string())) << name;
  }
}

// A kill between putting a download in place and removing the record of its
// progress leaves that record beside the complete file: a normal check and a
// full one remove it.
TEST_F(ClientFilesSyncTest, ACheckRemovesTheProgressRecordOfACompleteFile) {
  fill_folder();
  const fs::path side = partial_state_path(partial_download_path(game_ / "data/bin/tool.dat"));
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full check" : "a normal check");
    test::write_file(side, R"({"total":3000,"done":[1500,1500]})");
    auto result = sync(full);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(fs::exists(side));
    EXPECT_EQ(leftovers(game_), std::vector<std::string>{});
    EXPECT_EQ(game_file("data/bin/tool.dat"), body_of("data/bin/tool.dat"));
  }
}

// What an interrupted download or restore left beside a file that the check
// finds current goes with that check: the partial file and its record.
TEST_F(ClientFilesSyncTest, ACheckRemovesAPartialDownloadBesideAFileItFindsCurrent) {
  fill_folder();
  const std::string key = "data/bin/tool.dat";
  const fs::path partial = partial_download_path(game_ / key);
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full check" : "a normal check");
    test::write_file(partial, body_of(key).substr(0, 1000));
    test::write_file(partial_state_path(partial), R"({"total":3000,"done":[1000]})");
    // Found current anew: `.gver` no longer lists it.
    VerifiedFilesCache records = gver();
    records.erase(key);
    ASSERT_FALSE(write_gver(game_ / ".gver", records));
    auto result = sync(full);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(leftovers(game_), std::vector<std::string>{});
    EXPECT_EQ(game_file(key), body_of(key));
    EXPECT_TRUE(gver().contains(key));
  }
}

// A partial download beside a file that `.gver` vouches for is of no use
// (no line stands for a file on its way to being replaced): a normal check
// removes it, with or without the record of its progress.
TEST_F(ClientFilesSyncTest, ANormalCheckRemovesAPartialDownloadBesideAFileItsLineVouchesFor) {
  fill_folder();
  const std::string key = "data/bin/tool.dat";
  const fs::path partial = partial_download_path(game_ / key);
  test::write_file(partial, body_of(key).substr(0, 1000));
  ASSERT_TRUE(gver().contains(key));
  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(leftovers(game_), std::vector<std::string>{});
  EXPECT_EQ(server_.file_requests(), 0u);
}

// A line vouches for its file only at the length the listing gives: a file
// grown or cut behind `.gver`'s back is fetched again by a normal check.
TEST_F(ClientFilesSyncTest, ALineVouchesForAFileOnlyAtItsListedLength) {
  fill_folder();
  for (const std::string key : {"data/bin/tool.dat", "readme.md"}) {
    SCOPED_TRACE(key);
    test::write_file(game_ / key, body_of(key) + "and more");
    auto longer = sync();
    ASSERT_TRUE(longer) << longer.error();
    EXPECT_TRUE(*longer);
    EXPECT_EQ(game_file(key), body_of(key));
    test::write_file(game_ / key, body_of(key).substr(0, 3));
    auto shorter = sync();
    ASSERT_TRUE(shorter) << shorter.error();
    EXPECT_TRUE(*shorter);
    EXPECT_EQ(game_file(key), body_of(key));
  }
}

// A file a full check found wrong, of the listed size, stays found when the
// check ends before the file is in place, and the next normal check fetches
// it, resuming what the full check left of its download. Here the download
// is refused, or its last range fails every time.
TEST_F(ClientFilesSyncTest, AFileAFullCheckFoundWrongStaysFoundUntilItsBytesAreInPlace) {
  const std::string big = test::random_bytes(16 * 1024 * 1024, 85);
  server_.put("data/big.bin", big);
  fill_folder();
  struct Case {
    std::string name;
    std::string key;
    std::string range;  // of the request that fails
    test::Fault fault;
  };
  const std::vector<Case> cases = {
      {"refused", "data/bin/tool.dat", "bytes=0-", test::Fault::status(404)},
      {"cut short", "data/big.bin", "bytes=12582912-16777215", test::Fault::reset()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.key == "data/big.bin" ? big : body_of(c.key);
    std::string damaged = body;
    damaged[damaged.size() / 2] = static_cast<char>(~damaged[damaged.size() / 2]);
    test::write_file(game_ / c.key, damaged);
    for (int i = 0; i < 40; ++i) {
      server_.server().add_fault(ContentServer::file_path(c.key), c.fault.only_for_range(c.range));
    }
    auto stopped = sync(true);
    ASSERT_FALSE(stopped);
    server_.server().clear_faults();
    const std::uint64_t sent = server_.sent_for(c.key);
    auto recovered = sync();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(*recovered);
    EXPECT_TRUE(game_file(c.key) == body);
    if (c.key == "data/big.bin") {
      // Only the last range is fetched again.
      EXPECT_LE(server_.sent_for(c.key) - sent, big.size() / 4 + 1);
    }
  }
}

TEST_F(ClientFilesSyncTest, CancelTakesEffectOnlyAtTheFirstQueuedFile) {
  // Cancelled before the run: the verification still runs and `.gver` is
  // written, then the first queued file's gate stops it.
  control_->cancel();
  auto cancelled = sync();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Операция отменена");
  EXPECT_EQ(server_.file_requests(), 0u);
  EXPECT_TRUE(fs::exists(game_ / ".gver"));

  control_ = std::make_shared<RunControl>();
  fill_folder();
  // With nothing queued a cancelled run ends normally.
  control_->cancel();
  auto up_to_date = sync();
  ASSERT_TRUE(up_to_date) << up_to_date.error();
  EXPECT_FALSE(*up_to_date);
}

// The repair stage alone: restores weighted by bytes.
TEST(QueuedRepairTest, RestorePercentIsWeightedByTheListedSizes) {
  struct Case {
    std::uint64_t first_size;
    std::uint64_t second_size;
    std::vector<float> percents;
  };
  const std::vector<Case> cases = {
      {300, 100, {87.5f, 99.0f}},
      {0, 0, {99.0f, 99.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_size);
    test::TempDir dir;
    const fs::path game = dir / "game";
    test::write_file(game / "backups/big.bin", std::string(c.first_size, 'b'));
    test::write_file(game / "backups/small.bin", std::string(c.second_size, 's'));
    const ListingMap listing = {{"big.bin", {"big.bin", c.first_size}},
                                {"small.bin", {"small.bin", c.second_size}}};
    const DownloadQueue queue = {
        {"big.bin", {"big.bin", fmt::format("size:{}", c.first_size)}},
        {"small.bin", {"small.bin", fmt::format("size:{}", c.second_size)}}};
    auto channel = std::make_shared<test::RecordingChannel>();
    test::StepClock clock;  // every throttled message passes
    const ProgressReporter reporter = new_progress_reporter(channel, clock);
    VerifiedFilesCache cache;
    const ManifestMap manifest;
    const auto control = std::make_shared<RunControl>();
    const DownloadOptions options{&clock};
    const fs::path gver = game / ".gver";
    const std::set<std::string, std::less<>> deferred;
    VerifiedFilesCache pending;
    const RepairJob job{queue,    c.first_size + c.second_size,
                        game,     "http://127.0.0.1:9",
                        gver,     cache,
                        deferred, pending,
                        listing,  manifest,
                        control,  reporter,
                        options};
    ASSERT_TRUE(repair_queued_files(job));

    std::vector<float> percents;
    std::vector<std::string> texts;
    for (const auto& message : channel->messages()) {
      texts.push_back(message.text);
      if (message.percent) percents.push_back(*message.percent);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Восстановление из бэкапа big.bin",
                                               "Восстановлен из резервной копии: big.bin",
                                               "Восстановление из бэкапа small.bin",
                                               "Восстановлен из резервной копии: small.bin"}));
    EXPECT_EQ(percents, c.percents);
    EXPECT_EQ(cache, (VerifiedFilesCache{{"big.bin", fmt::format("size:{}", c.first_size)},
                                         {"small.bin", fmt::format("size:{}", c.second_size)}}));
    EXPECT_EQ(read_gver(gver), cache);
  }
}

TEST(InstallDownloadTest, ReplacesTheTargetOrGivesUpAfterFiveAttempts) {
  test::TempDir dir;
  const fs::path partial = dir / "a.bin.download";
  const fs::path target = dir / "a.bin";
  EXPECT_EQ(partial_download_path(target), partial);

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // empty: success
    bool partial_stays;
  };
  const std::vector<Case> cases = {
      {"no target", [&] { test::write_file(partial, "new"); }, "", false},
      {"old target",
       [&] {
         test::write_file(partial, "new");
         test::write_file(target, "old, longer");
       },
       "", false},
      {"non-empty folder in the way",
       [&] {
         test::write_file(partial, "new");
         test::write_file(target / "inner", "x");
       },
       fmt::format("Удаление старого {}: {}", target.string(), base::system_error_text(ENOTEMPTY)),
       true},
      {"partial gone", [] {},
       fmt::format("Перемещение {} → {}: {}", partial.string(), target.string(),
                   base::system_error_text(ENOENT)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    fs::remove_all(partial);
    c.arrange();
    base::ManualClock clock;
    auto result = install_download(partial, target, clock);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(test::file_bytes(target), "new");
      EXPECT_EQ(clock.slept(), base::Clock::duration::zero());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(clock.slept(), milliseconds(2000));  // four pauses of 500 ms
    }
    EXPECT_EQ(fs::exists(partial), c.partial_stays);
  }
}

TEST_F(ClientFilesSyncTest, ACheckKilledMidwayIsFinishedByTheNextOne) {
  // Queued after a.txt and B.txt; trickles at about 640 KiB/s.
  const std::string big = test::random_bytes(3 * 1'048'576, 5);
  server_.put("data/big.bin", big);
  server_.server().add_fault(
      ContentServer::file_path("data/big.bin"),
      test::Fault::drip(16'384, milliseconds(25)).only_for_range("bytes=0-"));

  const pid_t child = start_child_sync(game_, server_.url());
  ASSERT_GT(child, 0);
  // Killed once its big download is well under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline &&
         server_.server().body_bytes(ContentServer::file_path("data/big.bin")) < 1'500'000) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(child, SIGKILL);
  const int status = wait_child(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";

  // What the killed run finished is in place (recorded once it was sure to
  // be on disk, a few files later, so perhaps not yet); the big file is not.
  const auto recorded = gver();
  EXPECT_EQ(game_file("a.txt"), "alpha\n");
  EXPECT_EQ(game_file("B.txt"), "bravo bravo\n");
  EXPECT_FALSE(recorded.contains("data/big.bin"));
  EXPECT_FALSE(fs::exists(game_ / "data/big.bin"));

  server_.server().clear_requests();
  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(server_.requests_for("a.txt"), 0u);
  EXPECT_EQ(server_.requests_for("B.txt"), 0u);
  EXPECT_EQ(game_file("data/big.bin"), big);
  for (const auto& key : kFetched) EXPECT_EQ(game_file(key), body_of(key)) << key;
  EXPECT_EQ(game_file("docs/fix.txt"), "patched");
  EXPECT_TRUE(leftovers(game_).empty());
  EXPECT_EQ(gver().at("data/big.bin"), test::md5_hex(big));
}

TEST_F(ClientFilesSyncTest, ACancelEndsTheSyncAsACancel) {
  control_->cancel();
  auto cancelled = sync();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(cancelled.error(), "Операция отменена");
}

}  // namespace
}  // namespace tolm::files
