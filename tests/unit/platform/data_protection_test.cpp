/*
 * Tests the per-user key protector: a blob starts with the TDP1 magic and opens only with the key
 * it was made with. The key lives in one 32-byte user.key file, which protect creates (folder
 * 0700, file 0600) and unprotect never creates. Damaged blobs and a key file of the wrong size,
 * kind or owner give fixed error texts.
 */
#include "platform/data_protection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/temp_dir.hpp"

namespace tolm::platform {
namespace {

namespace fs = std::filesystem;

// Returns a view of the text's bytes, not a copy, so the text must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// lstat reports on a symlink itself rather than its target, and the mask keeps the permission and
// special bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class DataProtectionTest : public ::testing::Test {
 protected:
  // The folder is not created here; the first protect creates it.
  fs::path key_dir() const { return dir_ / "data" / "protection"; }
  test::TempDir dir_;
};

TEST_F(DataProtectionTest, ProtectedDataComesBackAndTheKeyIsPrivate) {
  auto protector = make_user_key_protector(key_dir());
  const std::string secret = "a seed of thirty-two bytes......";
  const auto blob = protector->protect(bytes_of(secret)).value();
  EXPECT_EQ(blob.view().substr(0, 4), "TDP1");
  // For the 32-byte secret this gives 4 + 24 + 32 + 16 = 76 bytes.
  EXPECT_EQ(blob.size(), 4 + 24 + secret.size() + 16);
  EXPECT_EQ(blob.view().find(secret), std::string::npos);
  EXPECT_EQ(protector->unprotect(blob.span()).value().view(), secret);

  EXPECT_EQ(mode_of(key_dir()), 0700u);
  EXPECT_EQ(mode_of(key_dir() / "user.key"), 0600u);
  EXPECT_EQ(fs::file_size(key_dir() / "user.key"), 32u);
  // The folder holds only user.key, with no temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir()), fs::directory_iterator()), 1);

  // A second protector over the same folder (a restart) uses the same key.
  const auto again = make_user_key_protector(key_dir())->protect(bytes_of(secret)).value();
  EXPECT_NE(again.view(), blob.view());  // a fresh nonce each time
  EXPECT_EQ(protector->unprotect(again.span()).value().view(), secret);
  // An empty blob gets the same error text as any damaged one.
  EXPECT_EQ(make_user_key_protector(key_dir())->unprotect(bytes_of("")).error(),
            "Неверное сообщение (74)");
}

TEST_F(DataProtectionTest, DamagedOrForeignBlobsAreRefused) {
  auto protector = make_user_key_protector(key_dir());
  auto other_user = make_user_key_protector(dir_ / "other" / "protection");
  const auto blob = protector->protect(bytes_of("secret")).value();
  const auto foreign = other_user->protect(bytes_of("secret")).value();

  std::vector<std::pair<const char*, std::string>> cases = {
      {"another user's key", std::string(foreign.view())},
      {"empty", ""},
      {"magic only", "TDP1"},
      {"truncated", std::string(blob.view().substr(0, blob.size() - 1))},
      {"wrong magic", "XDP1" + std::string(blob.view().substr(4))},
  };
  // Each case flips one bit in one byte after the magic. For this 50-byte blob (4 + 24 + 6 + 16),
  // i runs 4, 11, 18, 25, 32, 39, 46, which gives seven cases.
  for (std::size_t i = 4; i < blob.size(); i += 7) {
    std::string flipped(blob.view());
    flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
    cases.emplace_back("flipped byte", flipped);
  }
  for (const auto& [name, bad] : cases) {
    const auto opened = protector->unprotect(bytes_of(bad));
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), "Неверное сообщение (74)") << name;
  }
}

// With no key file, unprotect reports the system's ENOENT text with its number, and it creates
// neither the key nor its folder.
TEST_F(DataProtectionTest, UnprotectNeverCreatesAKey) {
  auto maker = make_user_key_protector(dir_ / "elsewhere");
  const auto blob = maker->protect(bytes_of("secret")).value();
  auto protector = make_user_key_protector(key_dir());
  const auto opened = protector->unprotect(blob.span());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), base::system_error_text(ENOENT) + " (2)");
  EXPECT_FALSE(fs::exists(key_dir()));
}

TEST_F(DataProtectionTest, AKeyFileOfTheWrongSizeOrKindIsRefusedAndKept) {
  auto protector = make_user_key_protector(key_dir());
  const auto blob = protector->protect(bytes_of("secret")).value();
  const fs::path key = key_dir() / "user.key";

  // A key of the wrong length is refused by both protect and unprotect, and it is kept as it is
  // rather than replaced.
  test::write_file(key, "short");
  EXPECT_EQ(protector->unprotect(blob.span()).error(), "Неверное сообщение (74)");
  EXPECT_EQ(protector->protect(bytes_of("x")).error(), "Неверное сообщение (74)");
  EXPECT_EQ(test::read_file(key), "short");  // never overwritten

  fs::remove(key);
  test::write_file(dir_ / "planted.key", std::string(32, 'k'));
  // A symlink in place of the key is refused even though its target is 32 bytes, so the key is
  // opened without following links.
  fs::create_symlink(dir_ / "planted.key", key);
  EXPECT_EQ(protector->protect(bytes_of("x")).error(), base::system_error_text(ELOOP) + " (40)");
}

TEST_F(DataProtectionTest, AKeyOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  auto protector = make_user_key_protector(key_dir());
  const auto blob = protector->protect(bytes_of("secret")).value();
  // Giving the file away needs root, which is why the case is skipped for other users.
  ASSERT_EQ(::chown((key_dir() / "user.key").c_str(), 65534, 65534), 0);
  EXPECT_EQ(protector->unprotect(blob.span()).error(), base::system_error_text(EACCES) + " (13)");
}

// Eight protectors race to create the first key. Every blob still opens with one later reader, and
// only one key file remains, so the threads agreed on a single key.
TEST_F(DataProtectionTest, ConcurrentFirstProtectsAgreeOnOneKey) {
  std::vector<base::SecretBytes> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back([&, i] {
      blobs[i] = make_user_key_protector(key_dir())->protect(bytes_of("same")).value();
    });
  }
  for (auto& t : threads) t.join();
  auto reader = make_user_key_protector(key_dir());
  for (const auto& blob : blobs) EXPECT_EQ(reader->unprotect(blob.span()).value().view(), "same");
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir()), fs::directory_iterator()), 1);
}

TEST(DefaultProtectionKeyDir, LiesInTheApplicationsDataFolder) {
  // The key folder is XDG_DATA_HOME followed by ru.tolm.project/protection.
  test::ScopedEnv data_home("XDG_DATA_HOME", "/tmp/xdg-data");
  EXPECT_EQ(default_protection_key_dir(), fs::path("/tmp/xdg-data/ru.tolm.project/protection"));
}

}  // namespace
}  // namespace tolm::platform
