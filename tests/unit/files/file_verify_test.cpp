/*
 * Unit tests for the file check: check_file's decision table, parsing and matching of "size:" and
 * MD5 signatures, file_md5, file_matches, file_signature, restore_from_backup, and concurrent
 * check_file_task calls on one FileCheckRun. Each case builds a fresh temporary game folder and an
 * in-memory VerifiedFilesCache keyed by a lower-case lookup key, while the file on disk uses the
 * mixed-case remote key. check_file reports a status and a signature, and appends to a
 * caller-owned vector the cache keys it drops. The concurrent test also records the progress JSON
 * sent through a shared channel and checks the percent each task reports.
 */
#include "files/file_verify.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/temp_dir.hpp"

namespace tolm::files {
namespace {

namespace fs = std::filesystem;
using Status = FileCheckStatus;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";  // "abc"
constexpr const char* kXyzMd5 = "d16fb36f0911f878998c136191af705e";  // "xyz"
// The digest file_md5 must still produce for a zero-length file.
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Progress channel that keeps every message sent to it, so a test can inspect what the reporter
// emitted.
class RecordingChannel final : public ProgressChannel {
 public:
  // Called from several check tasks at once, so it appends under the lock; it always reports the
  // send as accepted.
  bool send(const std::string& json) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(json);
    return true;
  }
  // Returns a copy taken under the lock, so the caller can iterate it while tasks are still
  // sending.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Mutable so the const messages() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Each char goes through unsigned char first, because std::toupper on a negative char value is
// undefined.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every case runs check_file once on a single file and compares status, signature and removed
// keys. "cached" is the signature already in the cache; "full" forces the bytes to be read even
// when the size would do.
TEST(FileVerify, DecisionTable) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file; "<dir>": a folder
    std::optional<std::uint64_t> listed_size;
    std::optional<std::string> manifest_md5;
    std::optional<std::string> cached;
    bool full;
    Status status;
    std::optional<std::string> signature;
    bool removed;
    // Defaults to no patches and no recorded folder, unless a case passes facts.
    KeyFacts facts = {};
  };
  // Where `.gver` is there: a file without a line is read.
  const KeyFacts recorded_folder{.unrecorded_size_stands = false};
  // In the case "listed, cached size:+3", "+3" parses to 3 and equals the listed size, so the
  // cache entry stands and no signature is returned. "size:abc" does not parse, so the file is
  // measured again and "size:3" is returned.
  const std::vector<Case> cases = {
      // Listed only: the size decides.
      {"listed, right size, uncached",
       "abc",
       3,
       {},
       {},
       false,
       Status::verified_now,
       "size:3",
       false},
      {"listed, cached size", "abc", 3, {}, "size:3", false, Status::unchanged, {}, false},
      {"listed, cached size:+3", "abc", 3, {}, "size:+3", false, Status::unchanged, {}, false},
      {"listed, cached size:abc",
       "abc",
       3,
       {},
       "size:abc",
       false,
       Status::verified_now,
       "size:3",
       false},
      {"listed, cached other size",
       "abc",
       3,
       {},
       "size:4",
       false,
       Status::verified_now,
       "size:3",
       false},
      {"listed, wrong size", "abcd", 3, {}, "size:3", false, Status::to_download, "size:3", false},
      {"listed, size 0 empty file", "", 0, {}, {}, false, Status::verified_now, "size:0", false},
      {"listed, size 0 cached", "", 0, {}, "size:0", true, Status::unchanged, {}, false},
      {"listed, missing", {}, 3, {}, {}, false, Status::to_download, "size:3", false},
      {"listed, cached but deleted",
       {},
       3,
       {},
       "size:3",
       false,
       Status::to_download,
       "size:3",
       true},
      {"listed, a folder in its place",
       "<dir>",
       4096,
       {},
       "size:4096",
       false,
       Status::to_download,
       "size:4096",
       true},
      // In the manifest and listed.
      {"manifest, cached upper case",
       "abc",
       3,
       kAbcMd5,
       upper(kAbcMd5),
       false,
       Status::unchanged,
       {},
       false},
      {"manifest, cached other md5, normal", "abc", 3, kAbcMd5, kXyzMd5, false,
       Status::verified_now, kAbcMd5, false},
      // `.gver` says the file on disk is another version of the same size:
      // it is read, not taken on its size.
      {"manifest, cached other md5, old bytes of the same size, normal", "xyz", 3, kAbcMd5, kXyzMd5,
       false, Status::to_download, kAbcMd5, false},
      {"manifest, cached size only, other bytes of the same size, normal", "xyz", 3, kAbcMd5,
       "size:3", false, Status::to_download, kAbcMd5, false},
      {"manifest, same size other bytes, normal",
       "xyz",
       3,
       kAbcMd5,
       {},
       false,
       Status::verified_now,
       kAbcMd5,
       false},
      {"manifest, same size other bytes, .gver there, normal",
       "xyz",
       3,
       kAbcMd5,
       {},
       false,
       Status::to_download,
       kAbcMd5,
       false,
       recorded_folder},
      {"manifest, same size right bytes, .gver there, normal",
       "abc",
       3,
       kAbcMd5,
       {},
       false,
       Status::verified_now,
       kAbcMd5,
       false,
       recorded_folder},
      // A line vouches for its file only at the listed length, or at the
      // length the patches give a file they lay over (any, for an archive
      // they patch).
      {"manifest, cached, another length, normal", "abcd", 3, kAbcMd5, kAbcMd5, false,
       Status::to_download, kAbcMd5, false},
      {"manifest, cached, the patches' length",
       "abcd",
       3,
       kAbcMd5,
       kAbcMd5,
       false,
       Status::unchanged,
       {},
       false,
       KeyFacts{.patched = true, .patched_length = 4}},
      {"manifest, cached, not the patches' length", "abcde", 3, kAbcMd5, kAbcMd5, false,
       Status::to_download, kAbcMd5, false, KeyFacts{.patched = true, .patched_length = 4}},
      {"manifest, cached, an archive the patches patch",
       "abcde",
       3,
       kAbcMd5,
       kAbcMd5,
       false,
       Status::unchanged,
       {},
       false,
       KeyFacts{.patched = true}},
      {"manifest, same size other bytes, full",
       "xyz",
       3,
       kAbcMd5,
       {},
       true,
       Status::to_download,
       kAbcMd5,
       false},
      {"manifest, right bytes, full",
       "abc",
       3,
       kAbcMd5,
       {},
       true,
       Status::verified_now,
       kAbcMd5,
       false},
      {"manifest, wrong size, normal",
       "abcd",
       3,
       kAbcMd5,
       {},
       false,
       Status::to_download,
       kAbcMd5,
       false},
      {"manifest, missing, cached",
       {},
       3,
       kAbcMd5,
       kAbcMd5,
       false,
       Status::to_download,
       kAbcMd5,
       true},
      {"manifest, a folder in its place, full",
       "<dir>",
       3,
       kAbcMd5,
       {},
       true,
       Status::to_download,
       kAbcMd5,
       false},
      {"manifest, empty cached signature", "abc", 3, kAbcMd5, "", false, Status::verified_now,
       kAbcMd5, false},
      // In the manifest only: never read, never consulted.
      {"manifest only, missing", {}, {}, kAbcMd5, kAbcMd5, true, Status::unchanged, {}, false},
      {"manifest only, different", "xyz", {}, kAbcMd5, {}, true, Status::unchanged, {}, false},
  };
  // SCOPED_TRACE adds the case name to any failure, and each case gets its own folder so no file
  // carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir game;
    const std::string remote = "Sub/File.bin";
    // A folder with a child entry stands where the file should be, to show that a non-regular path
    // never counts as the file.
    if (c.content == "<dir>") {
      fs::create_directories(game / remote / "inner");
    } else if (c.content) {
      test::write_file(game / remote, *c.content);
    }
    // Lower-case lookup key for the cache and the removed list, distinct from the on-disk
    // spelling, so a mix-up between the two keys would fail.
    const std::string lookup = "sub/file.bin";
    VerifiedFilesCache cache;
    if (c.cached) cache.insert_or_assign(lookup, *c.cached);
    std::optional<ListingEntry> listed;
    // No listed size means a manifest-only case, where the table expects unchanged with no
    // signature, whatever is on disk.
    if (c.listed_size) listed = ListingEntry{remote, *c.listed_size};
    std::optional<ManifestEntry> manifest;
    // The manifest entry's first field is fixed at 3 for every case, so the "patches' length"
    // cases differ only through facts.
    if (c.manifest_md5) manifest = ManifestEntry{3, remote, *c.manifest_md5};
    std::vector<std::string> removed;
    // No prior look (nullptr) and -1 are passed, so check_file examines the file itself.
    const auto outcome =
        check_file(game.path(), cache, removed, lookup, remote, listed ? &*listed : nullptr,
                   manifest ? &*manifest : nullptr, c.full, nullptr, -1, c.facts);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.signature, c.signature);
    // A removed key is expected only when a cached entry's file is gone or replaced by a folder.
    EXPECT_EQ(removed, c.removed ? std::vector<std::string>{lookup} : std::vector<std::string>{});
  }
}

// size_signature_value accepts "size:", then at most one '+', then only decimal digits that fit in
// 64 bits. Leading zeros are allowed. Spaces, a minus sign, a second '+', overflow past 2^64-1 and
// a capitalised prefix give nullopt.
TEST(FileVerify, Signatures) {
  EXPECT_EQ(size_signature_value("size:12"), 12u);
  EXPECT_EQ(size_signature_value("size:+12"), 12u);
  EXPECT_EQ(size_signature_value("size:007"), 7u);
  EXPECT_EQ(size_signature_value("size:18446744073709551615"), 18446744073709551615u);
  for (const char* text : {"size:", "size:+", "size:-1", "size: 1", "size:1 ", "size:abc",
                           "size:++1", "size:18446744073709551616", "Size:1", kAbcMd5}) {
    EXPECT_EQ(size_signature_value(text), std::nullopt) << text;
  }
  // MD5 signatures compare without regard to case but need equal length, and two empty strings
  // never match.
  EXPECT_TRUE(md5_signatures_match("ABcd", "abCD"));
  EXPECT_FALSE(md5_signatures_match("abc", "abcd"));
  EXPECT_FALSE(md5_signatures_match("", ""));
}

// The MD5 of `bytes` in hex, as OpenSSL computes it in one call.
std::string md5_hex_of(const std::string& bytes) {
  // EVP_MAX_MD_SIZE bounds every digest length, so the buffer fits MD5's 16 bytes; on failure the
  // result is an empty string.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Compares file_md5 with the one-shot OpenSSL digest. A missing path or a folder yields an empty
// string, not an error.
TEST(FileVerify, Md5OfFiles) {
  test::TempDir folder;
  test::write_file(folder / "abc", "abc");
  test::write_file(folder / "empty", "");
  // Over 3 MiB and not a whole number of mebibytes, so any reader using a power-of-two buffer ends
  // on a short final piece.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // The byte pattern repeats every 253 bytes, not a power of two, so a block read twice or skipped
  // changes the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 253);
  test::write_file(folder / "big", big);

  const std::string expected = md5_hex_of(big);

  EXPECT_EQ(file_md5(folder / "abc"), kAbcMd5);
  EXPECT_EQ(file_md5(folder / "empty"), kEmptyMd5);
  EXPECT_EQ(file_md5(folder / "big"), expected);
  EXPECT_EQ(file_md5(folder / "missing"), "");
  EXPECT_EQ(file_md5(folder.path()), "");
}

// The read() calls this process has made so far.
std::uint64_t reads_so_far() {
  // Linux-only: syscr in /proc/self/io counts the read system calls of the whole process,
  // including other threads.
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("syscr:")) return std::stoull(line.substr(6));
  }
  // Without that line the count stays 0, so the caller's difference is 0.
  return 0;
}

// A file that has grown since it was looked at is read in whole blocks, not
// in pieces of the length the look found.
TEST(FileVerify, AFileThatGrewSinceItWasLookedAtIsReadInWholeBlocks) {
  // The prior look claims length 0, so a reader sized by that look would loop on tiny reads over 2
  // MiB; at most 8 read calls proves fixed-size blocks.
  test::TempDir game;
  std::string grown(2 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < grown.size(); ++i) grown[i] = static_cast<char>(i * 7 % 251);
  test::write_file(game / "f.bin", grown);
  const std::string md5 = md5_hex_of(grown);
  const ListingEntry listed{"f.bin", grown.size()};
  const ManifestEntry manifest{grown.size(), "f.bin", md5};
  const FileLook looked{.length = 0, .regular = true};  // empty when it was looked at
  std::vector<std::string> removed;
  // Counts are taken right around the call so that only its reads fall inside the difference.
  const std::uint64_t before = reads_so_far();
  const auto outcome =
      check_file(game.path(), {}, removed, "f.bin", "f.bin", &listed, &manifest, true, &looked);
  const std::uint64_t reads = reads_so_far() - before;
  EXPECT_EQ(outcome.status, FileCheckStatus::verified_now);
  EXPECT_LE(reads, 8u);
}

// A size signature compares only the length; an MD5 signature hashes the bytes and compares
// case-insensitively.
TEST(FileVerify, FileMatches) {
  test::TempDir folder;
  test::write_file(folder / "abc", "abc");
  EXPECT_TRUE(file_matches(folder / "abc", "size:3"));
  EXPECT_TRUE(file_matches(folder / "abc", "size:+03"));
  EXPECT_FALSE(file_matches(folder / "abc", "size:4"));
  EXPECT_TRUE(file_matches(folder / "abc", upper(kAbcMd5)));
  EXPECT_FALSE(file_matches(folder / "abc", kXyzMd5));
  // An unparsable size signature never matches, even though the file exists.
  EXPECT_FALSE(file_matches(folder / "abc", "size:abc"));
  EXPECT_FALSE(file_matches(folder / "missing", ""));
  EXPECT_FALSE(file_matches(folder / "missing", kAbcMd5));
  // A missing file fails even "size:0", so absence is never mistaken for an empty file.
  EXPECT_FALSE(file_matches(folder / "missing", "size:0"));
  fs::create_directories(folder / "dir");
  EXPECT_FALSE(file_matches(folder / "dir", "size:4096"));
}

// file_signature picks what the cache should store for a key, checking the manifest first, then a
// size signature it was given, then the listing.
TEST(FileVerify, SignatureToRecord) {
  test::TempDir game;
  test::write_file(game / "Data/A.bin", "abc");
  const ManifestMap manifest = {
      {"data/a.bin", {3, "Data/A.bin", kXyzMd5}},
      {"data/gone.bin", {3, "Data/gone.bin", kXyzMd5}},
  };
  const ListingMap listing = {{"l.bin", {"L.bin", 42}}};
  // The actual digest of the file, not the expected one.
  EXPECT_EQ(file_signature(game.path(), "data/a.bin", "Data/A.bin", manifest, listing, kXyzMd5),
            kAbcMd5);
  // The file is absent, so the manifest's digest is returned instead of a fresh one.
  EXPECT_EQ(file_signature(game.path(), "data/gone.bin", "Data/gone.bin", manifest, listing, "x"),
            kXyzMd5);
  // Not in the manifest or the listing, so the given size signature is returned in normalised
  // form: "size:007" becomes "size:7".
  EXPECT_EQ(file_signature(game.path(), "x.bin", "x.bin", manifest, listing, "size:007"), "size:7");
  // The listing's size, 42, wins over the given text, with no file on disk.
  EXPECT_EQ(file_signature(game.path(), "l.bin", "L.bin", manifest, listing, "other"), "size:42");
  // Known nowhere and not a size signature, so the given text is returned unchanged.
  EXPECT_EQ(file_signature(game.path(), "y.bin", "y.bin", manifest, listing, "other"), "other");
}

// Restoring copies the backup, leaves it in place and creates missing parent folders.
TEST(FileVerify, RestoreFromBackup) {
  test::TempDir game;
  test::write_file(game / "backups/Data/A.bin", "saved");
  auto restored = restore_from_backup(game / "backups/Data/A.bin", game / "Data/New/A.bin");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(test::read_file(game / "Data/New/A.bin"), "saved");
  EXPECT_EQ(test::read_file(game / "backups/Data/A.bin"), "saved");

  // An existing longer target is overwritten completely, with no tail left behind.
  test::write_file(game / "Data/New/A.bin", "old and longer");
  ASSERT_TRUE(restore_from_backup(game / "backups/Data/A.bin", game / "Data/New/A.bin"));
  EXPECT_EQ(test::read_file(game / "Data/New/A.bin"), "saved");

  // A folder at the target makes the copy fail, with an error naming source and target.
  fs::create_directories(game / "Busy/inner");
  auto busy = restore_from_backup(game / "backups/Data/A.bin", game / "Busy");
  ASSERT_FALSE(busy.has_value());
  EXPECT_THAT(busy.error(), StartsWith("Копирование " + (game / "backups/Data/A.bin").string() +
                                       " → " + (game / "Busy").string() + ": "));

  // A regular file where a parent folder must go makes the folder creation fail first, and the
  // error names that parent.
  test::write_file(game / "plain", "x");
  auto blocked = restore_from_backup(game / "backups/Data/A.bin", game / "plain/sub/A.bin");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error(), StartsWith("Создание " + (game / "plain/sub").string() + ": "));
}

// Three tasks share one run and one read-only cache: a.bin is cached and present, b.bin is present
// but not cached, and c.bin is cached but missing on disk under the remote spelling C.bin.
TEST(FileVerify, TasksReportTheirStartPositionAndShareOneCache) {
  test::TempDir game;
  test::write_file(game / "a.bin", "abc");
  test::write_file(game / "b.bin", "abc");
  auto channel = std::make_shared<RecordingChannel>();
  auto cache = std::make_shared<const VerifiedFilesCache>(
      VerifiedFilesCache{{"a.bin", "size:3"}, {"c.bin", "size:3"}});
  // The total of 3 tasks sets the denominator of each start position's percent.
  FileCheckRun run(game.path(), cache, new_progress_reporter(channel), 3, false);

  const ListingEntry a{"a.bin", 3};
  const ListingEntry b{"b.bin", 3};
  const ListingEntry c{"C.bin", 3};
  std::vector<std::future<Result<FileCheckResult>>> tasks;
  // The lambdas capture by reference. Each future from std::async blocks in its destructor until
  // its task ends, so the locals outlive the tasks even if an assertion returns early.
  tasks.push_back(
      std::async(std::launch::async, [&] { return check_file_task(run, "a.bin", &a, nullptr); }));
  tasks.push_back(
      std::async(std::launch::async, [&] { return check_file_task(run, "b.bin", &b, nullptr); }));
  tasks.push_back(
      std::async(std::launch::async, [&] { return check_file_task(run, "c.bin", &c, nullptr); }));
  std::vector<FileCheckResult> results;
  for (auto& task : tasks) {
    auto result = task.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    results.push_back(std::move(*result));
  }
  EXPECT_EQ(results[0].status, Status::unchanged);
  EXPECT_EQ(results[1].status, Status::verified_now);
  EXPECT_EQ(results[1].signature, "size:3");
  // C.bin is not found on disk, so the stale cache entry for c.bin is dropped and reported under
  // the lookup key.
  EXPECT_EQ(results[2].status, Status::to_download);
  EXPECT_EQ(results[2].remote_key, "C.bin");
  EXPECT_EQ(results[2].lookup_key, "c.bin");
  EXPECT_THAT(results[2].removed_keys, ElementsAre("c.bin"));

  // The percents are those of start positions 1, 2 and 3 of 3, in 32-bit floats.
  std::vector<std::string> percents;
  for (const auto& message : channel->messages()) {
    // Ten is the length of "percent": with its quotes and colon; the value runs up to the closing
    // brace.
    const auto start = message.find("\"percent\":") + 10;
    percents.push_back(message.substr(start, message.find('}', start) - start));
  }
  // Tasks run concurrently, so message order is free. 3/3 × 50 is exactly 50 and prints as "50",
  // while the other two keep their float digits.
  EXPECT_THAT(percents, UnorderedElementsAre(fmt::format("{}", 1.0f / 3.0f * 50.0f),
                                             fmt::format("{}", 2.0f / 3.0f * 50.0f), "50"));
  EXPECT_THAT(channel->messages(), UnorderedElementsAre(StartsWith("{\"text\":\"a.bin\""),
                                                        StartsWith("{\"text\":\"b.bin\""),
                                                        StartsWith("{\"text\":\"C.bin\"")));

  // A key that is neither listed nor in the manifest is rejected with an error rather than given a
  // status.
  auto neither = check_file_task(run, "d.bin", nullptr, nullptr);
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error(), "universe содержит только ключи листинга/манифеста");
}

}  // namespace
}  // namespace tolm::files
