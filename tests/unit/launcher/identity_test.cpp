/*
 * Checks the installation identity: a lower-case hex installation id plus an Ed25519 signing key,
 * stored only as a protected blob of its seed. Creation happens once per LauncherState; the
 * identity is kept in the state's identity_slot and written to the store under kIdentityStoreKey.
 * Later calls answer from the slot, and a record can be restored into an empty slot. Each fixture
 * test gets its own TempDir holding the store file and a user key protector whose key files live
 * under keys. CountingProtector and FailingProtector wrap or replace that protector to count or
 * fail protect calls, and the tests check the exact error texts.
 */
#include "launcher/identity.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/paths.hpp"
#include "launcher/hardware_id.hpp"
#include "launcher/launcher_state.hpp"
#include "support/fake_data_protection.hpp"
#include "support/fake_random.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;

// Views the text's bytes without copying, so the span is valid only while the text lives.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Decodes the key with .value(), which throws on bad Base64, and uses libsodium's detached check,
// which returns 0 only for a valid signature.
bool verifies(const std::string& public_key_b64, std::string_view message,
              std::span<const unsigned char, 64> signature) {
  const auto key = base::base64_decode_strict(public_key_b64).value();
  return crypto_sign_verify_detached(signature.data(), bytes_of(message).data(), message.size(),
                                     bytes_of(key).data()) == 0;
}

class IdentityTest : public ::testing::Test {
 protected:
  fs::path store_path() const { return dir_ / "data" / "launcher.json"; }
  std::shared_ptr<base::Store> open_store() const {
    return base::Store::open(store_path()).value();
  }
  // The stored record as the file holds it.
  base::Json stored_record() const {
    // Reads the file directly rather than through the Store, so the test sees exactly what was
    // written.
    return base::parse_json_strict(test::read_file(store_path())).value().at(kIdentityStoreKey);
  }
  // A record whose protected key holds `secret`.
  base::Json record_with(std::string id, std::string_view secret) {
    // Protecting with this user's protector makes the record restorable, so each case can vary one
    // field of an otherwise valid record.
    auto blob = protector_->protect(bytes_of(secret)).value();
    return base::Json{{"installation_id", std::move(id)},
                      {"protected_signing_key", base::base64_encode(blob.view())}};
  }

  test::TempDir dir_;
  // Declared after dir_, and members are built in declaration order, so the folder path exists
  // when the protector is made.
  std::unique_ptr<platform::DataProtector> protector_ =
      platform::make_user_key_protector(dir_ / "keys");
};

TEST(SigningKey, MatchesTheFirstEd25519TestVector) {
  // RFC 8032, section 7.1, TEST 1.
  const auto seed =
      test::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // A fixed seed must give fixed values: the public key, the signature of the empty message, and
  // the seed read back.
  const auto key = SigningKey::from_seed(std::span<const unsigned char, 32>(seed.data(), 32));
  EXPECT_EQ(hex_lower(text_of(key.public_key())),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hex_lower(text_of(key.sign(""))),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(hex_lower(key.seed().view()), hex_lower(text_of(seed)));
}

TEST(GenerateIdentity, TakesTheIdAndThenTheSeedFromTheRandomSource) {
  test::ScriptedRandom random({"00112233445566778899aabbccddeeff",
                               "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"});
  // ScriptedRandom hands out its values in order: the first becomes the id and the second the
  // seed, as the public key matching the fixed seed above shows. remaining() of 0 shows nothing
  // else was drawn.
  const auto identity = generate_identity(random);
  EXPECT_EQ(identity.installation_id, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(hex_lower(text_of(identity.signing_key.public_key())),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(random.remaining(), 0u);
}

TEST_F(IdentityTest, FirstCallCreatesAndStoresTheIdentityAndTheSecondOnlyAnswersIt) {
  LauncherState state;
  auto store = open_store();
  test::CountingProtector counting(*protector_);

  const auto first = launcher_get_identity(state, *store, counting).value();
  ASSERT_TRUE(first.is_object());
  // The view has exactly these two camelCase keys in this order, unlike the snake_case keys of the
  // stored record.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.begin().key(), "installationId");
  EXPECT_EQ(std::next(first.begin()).key(), "publicKey");
  const std::string id = first["installationId"];
  const std::string public_key = first["publicKey"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 44 is the padded Base64 length of a 32-byte key: ceil(32 / 3) * 4.
  EXPECT_EQ(public_key.size(), 44u);

  const auto record = stored_record();
  // The blob's text is not known, so only the start of the dumped record, up to the blob, is
  // compared.
  EXPECT_EQ(base::dump_json(record).rfind(
                "{\"installation_id\":\"" + id + "\",\"protected_signing_key\":\"", 0),
            0u);
  EXPECT_EQ(record.size(), 2u);
  // The stored key is the protected blob, never the seed.
  const auto blob = base::base64_decode_strict(record["protected_signing_key"].get<std::string>());
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->rfind("TDP1", 0), 0u);
  EXPECT_EQ(counting.protects, 1);

  // A second call answers the same and writes nothing.
  fs::remove(store_path());
  const auto second = launcher_get_identity(state, *store, counting).value();
  EXPECT_EQ(second, first);
  EXPECT_FALSE(fs::exists(store_path()));
  EXPECT_EQ(counting.protects, 1);
}

TEST_F(IdentityTest, SurvivesARestartAndSignsForTheSamePublicKey) {
  base::Json before;
  {
    LauncherState state;
    before = launcher_get_identity(state, *open_store(), *protector_).value();
  }
  LauncherState state;
  auto store = open_store();
  // A fresh LauncherState starts with an empty slot, so the record must be restored before the
  // first call, or that call would create a new identity.
  ASSERT_TRUE(restore_identity_slot(state, store->get(kIdentityStoreKey).value(), *protector_));
  test::CountingProtector counting(*protector_);
  EXPECT_EQ(launcher_get_identity(state, *store, counting).value(), before);
  EXPECT_EQ(counting.protects, 0);  // restored, not created again

  const auto identity = get_or_create_identity(state, *store, *protector_).value();
  const auto signature = identity.signing_key.sign("after the restart");
  // The restored seed signs messages that verify against the public key published before the
  // restart.
  EXPECT_TRUE(verifies(before["publicKey"], "after the restart", signature));
}

TEST_F(IdentityTest, RestoreRefusesBadRecordsWithTheirTexts) {
  const std::string id(32, 'a');
  const std::string seed(32, '\x07');
  struct Case {
    const char* name;
    base::Json record;
    std::string error;  // empty: accepted
  };
  auto other_keys = platform::make_user_key_protector(dir_ / "other-user");
  const auto foreign_blob = other_keys->protect(bytes_of(seed)).value();
  auto damaged = record_with(id, seed);
  {
    auto blob =
        base::base64_decode_strict(damaged["protected_signing_key"].get<std::string>()).value();
    // Flipping one bit of the decoded blob makes it fail to open with the same text as another
    // user's blob.
    blob[40] = static_cast<char>(blob[40] ^ 1);
    damaged["protected_signing_key"] = base::base64_encode(blob);
  }
  auto unpadded = record_with(id, seed);
  {
    std::string text = unpadded["protected_signing_key"];
    // Erasing from the first '=' drops the padding, which the strict decoder refuses because the
    // length is no longer a multiple of 4.
    text.erase(text.find('='));
    unpadded["protected_signing_key"] = text;
  }
  auto extra = record_with(id, seed);
  extra["comment"] = 5;
  auto reordered = base::Json::object();
  reordered["protected_signing_key"] = record_with(id, seed)["protected_signing_key"];
  reordered["installation_id"] = id;

  // Extra keys and another key order are accepted. The id must be exactly 32 lower-case hex
  // digits, the blob must be padded Base64 that this user's protector opens, and the opened secret
  // must be exactly 32 bytes.
  const std::vector<Case> cases = {
      {"extra key", extra, ""},
      {"keys in another order", reordered, ""},
      {"not an object", base::Json::array({id, "x"}),
       "Некорректная запись ключа установки: недопустимый тип array, ожидался struct "
       "PersistedIdentity"},
      {"missing key", base::Json{{"installation_id", id}},
       "Некорректная запись ключа установки: отсутствует поле protected_signing_key"},
      {"number id", base::Json{{"installation_id", 5}, {"protected_signing_key", "AAAA"}},
       "Некорректная запись ключа установки: installation_id: ожидалась строка"},
      {"null key", base::Json{{"installation_id", id}, {"protected_signing_key", nullptr}},
       "Некорректная запись ключа установки: protected_signing_key: ожидалась строка"},
      {"upper-case id", record_with(std::string(32, 'A'), seed), "Некорректный installationId"},
      {"31 digits", record_with(std::string(31, 'a'), seed), "Некорректный installationId"},
      {"33 digits", record_with(std::string(33, 'a'), seed), "Некорректный installationId"},
      {"not hex", record_with(std::string(31, 'a') + "g", seed), "Некорректный installationId"},
      {"unpadded Base64", unpadded,
       "Некорректный защищённый ключ установки: некорректный Base64: длина не кратна 4"},
      {"garbage Base64", base::Json{{"installation_id", id}, {"protected_signing_key", "!!!!"}},
       "Некорректный защищённый ключ установки: некорректный Base64"},
      {"another user's key",
       base::Json{{"installation_id", id},
                  {"protected_signing_key", base::base64_encode(foreign_blob.view())}},
       "DPAPI unprotect завершился с ошибкой Неверное сообщение (74)"},
      {"damaged blob", damaged, "DPAPI unprotect завершился с ошибкой Неверное сообщение (74)"},
      {"31-byte secret", record_with(id, std::string(31, 'x')),
       "Некорректная длина ключа установки"},
      {"33-byte secret", record_with(id, std::string(33, 'x')),
       "Некорректная длина ключа установки"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto restored = restore_identity(c.record, *protector_);
    if (c.error.empty()) {
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(restored->installation_id, id);
      EXPECT_EQ(hex_lower(restored->signing_key.seed().view()), hex_lower(seed));
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(), c.error);
    }
  }
}

TEST_F(IdentityTest, RestoreWithoutTheUsersKeyFileFailsAndCreatesNoKey) {
  const auto record = record_with(std::string(32, 'b'), std::string(32, 'k'));
  // With the key folder gone, unprotect fails with the system's not-found text and code 2, and the
  // check on user.key below shows that restoring made no new key file.
  fs::remove_all(dir_ / "keys");
  auto restored = restore_identity(record, *protector_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(),
            "DPAPI unprotect завершился с ошибкой " + base::system_error_text(ENOENT) + " (2)");
  EXPECT_FALSE(fs::exists(dir_ / "keys" / "user.key"));
}

TEST_F(IdentityTest, AFailedRestoreLeavesTheSlotAndTheFirstUseReplacesTheRecord) {
  LauncherState state;
  auto store = open_store();
  const auto foreign = platform::make_user_key_protector(dir_ / "other-user");
  // A store copied from another user.
  {
    // Another user's protector writes a valid record into this store, as if the store had been
    // copied.
    LauncherState other;
    ASSERT_TRUE(get_or_create_identity(other, *store, *foreign));
  }
  const auto copied = store->get(kIdentityStoreKey).value();
  // Protecting once makes sure this user's key exists, so the restore fails on the foreign blob
  // rather than on a missing key file.
  ASSERT_TRUE(protector_->protect(bytes_of("this user has a key too")));
  auto restored = restore_identity_slot(state, copied, *protector_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "DPAPI unprotect завершился с ошибкой Неверное сообщение (74)");
  EXPECT_FALSE(state.identity_slot.has_value());

  // The failed restore left the slot empty, so the first use creates a new id and overwrites the
  // copied record.
  const auto created = get_or_create_identity(state, *store, *protector_).value();
  EXPECT_NE(created.installation_id, copied["installation_id"].get<std::string>());
  EXPECT_EQ(stored_record()["installation_id"], created.installation_id);

  // A later failed restore never empties a filled slot.
  EXPECT_FALSE(restore_identity_slot(state, base::Json::object(), *protector_));
  EXPECT_EQ(state.identity_slot->installation_id, created.installation_id);
}

TEST_F(IdentityTest, ConcurrentFirstCallsMakeOneIdentityAndOneWrite) {
  LauncherState state;
  auto store = open_store();
  test::CountingProtector counting(*protector_);
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Eight threads make the first call together, and the checks below expect one identity, one
    // protect call and one stored record.
    threads.emplace_back([&, i] {
      ids[i] = get_or_create_identity(state, *store, counting).value().installation_id;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(counting.protects, 1);
  EXPECT_EQ(stored_record()["installation_id"], ids[0]);
}

TEST_F(IdentityTest, AFailedSaveIsReportedOnceAndTheIdentityStaysForTheRun) {
  LauncherState state;
  auto store = open_store();
  // The store's folder turns into a file: every save fails, even for root.
  fs::remove_all(dir_ / "data");
  test::write_file(dir_ / "data", "not a folder");

  auto first = get_or_create_identity(state, *store, *protector_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("Сохранение ключа установки: ", 0), 0u) << first.error();
  // The save failed but the slot is filled, so the next call succeeds with the same identity for
  // the rest of the run.
  ASSERT_TRUE(state.identity_slot.has_value());

  auto second = get_or_create_identity(state, *store, *protector_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->installation_id, state.identity_slot->installation_id);
}

TEST_F(IdentityTest, AFailedProtectIsReportedWithItsDirection) {
  LauncherState state;
  auto store = open_store();
  test::FailingProtector failing("Permission denied (13)");
  auto first = get_or_create_identity(state, *store, failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "DPAPI protect завершился с ошибкой Permission denied (13)");
  // Nothing is stored after the failed protect, yet the second call succeeds with the same failing
  // protector, so the identity made by the first call is still kept in the slot.
  EXPECT_FALSE(store->has(kIdentityStoreKey));
  EXPECT_TRUE(get_or_create_identity(state, *store, failing));
}

TEST_F(IdentityTest, ATaskFailureGetsTheCommandsWrapperText) {
  LauncherState state;
  auto store = open_store();
  test::FailingProtector throwing("boom", /*throws=*/true);
  // The exception thrown by the protector does not escape launcher_get_identity; it comes back as
  // an error with the command's prefix.
  auto answer = launcher_get_identity(state, *store, throwing);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Не удалось получить ключ установки: boom");
}

TEST(DpapiProtect, RefusesFourGibibytesWithoutCallingTheSystem) {
  // 1 << 32 is one byte more than a 32-bit length can hold.
  constexpr std::size_t kSize = std::size_t{1} << 32;
  // Reserved, never touched: no memory is committed.
  void* region =
      ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Skips the test when the address space cannot hold the region.
  if (region == MAP_FAILED) GTEST_SKIP() << "no address space for the test";
  test::FailingProtector never("called");
  // The FailingProtector's text "called" does not appear, so the size check runs before the
  // protector is used.
  auto answer = dpapi_protect(never, {static_cast<const unsigned char*>(region), kSize});
  ::munmap(region, kSize);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Слишком большой секрет DPAPI");
}

TEST_F(IdentityTest, TheViewNeverCarriesTheSecret) {
  LauncherState state;
  auto store = open_store();
  const auto view = launcher_get_identity(state, *store, *protector_).value();
  const auto seed = state.identity_slot->signing_key.seed();
  const std::string text = base::dump_json(view) + test::read_file(store_path());
  EXPECT_EQ(text.find(hex_lower(seed.view())), std::string::npos);
  EXPECT_EQ(text.find(base::base64_encode(seed.view())), std::string::npos);
  // The first 40 Base64 characters cover the first 30 bytes of the seed, so this still matches
  // when the seed starts a longer encoded value.
  EXPECT_EQ(text.find(base::base64_encode(seed.view()).substr(0, 40)), std::string::npos);
}

}  // namespace
}  // namespace tolm::launcher
