/*
 * Creates, stores and restores the installation identity. get_or_create_identity returns the
 * identity in the slot, or generates one under identity_mutex. It then serializes a new identity,
 * with the seed protected through the DataProtector and Base64-encoded, into the store and saves
 * it. restore_identity runs the reverse: it checks the record's shape and id, decodes and
 * unprotects the seed, checks its length and rebuilds the key. get_identity_blocking and
 * launcher_get_identity reduce the identity to the id and the Base64 public key, and the latter
 * turns thrown exceptions into error results.
 */
#include "launcher/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include "base/base64.hpp"
#include "launcher/hardware_id.hpp"
#include "launcher/launcher_state.hpp"

namespace tolm::launcher {

namespace {

constexpr std::size_t kIdBytes = 16;
constexpr const char* kPersistedType = "struct PersistedIdentity";

bool is_installation_id(std::string_view id) {
  // Exactly 32 characters of 0-9 and a-f, the form hex_lower gives for 16 bytes; upper-case hex is
  // rejected.
  return id.size() == 2 * kIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::string> read_text_field(const base::Json& object, const char* key) {
  const auto it = object.find(key);
  // A missing key and a key of the wrong type give different errors; the second comes from
  // json_string.
  if (it == object.end()) return fail("отсутствует поле {}", key);
  return base::json_string(*it, key);
}

}  // namespace

SigningKey SigningKey::from_seed(std::span<const unsigned char, kSeedBytes> seed) {
  base::ensure_sodium();
  SigningKey key;
  // Sized for libsodium's secret key, which holds the seed followed by the public key.
  key.secret_ = base::SecretBytes(crypto_sign_SECRETKEYBYTES);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  // The separate public-key output is discarded, since public_key() copies it back out of the
  // secret.
  crypto_sign_seed_keypair(public_key.data(), key.secret_.data(), seed.data());
  return key;
}

std::array<unsigned char, 32> SigningKey::public_key() const {
  std::array<unsigned char, 32> out{};
  crypto_sign_ed25519_sk_to_pk(out.data(), secret_.data());
  return out;
}

std::array<unsigned char, 64> SigningKey::sign(std::string_view message) const {
  std::array<unsigned char, 64> signature{};
  // A detached 64-byte signature; the message is not included, and the length output is not
  // needed.
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return signature;
}

base::SecretBytes SigningKey::seed() const {
  // The seed is the first 32 bytes of the secret.
  return base::SecretBytes(secret_.span().first(kSeedBytes));
}

InstallationIdentity generate_identity(base::RandomSource& random) {
  std::array<unsigned char, kIdBytes> id{};
  // The id is drawn before the seed, so a deterministic source gives the id from its first 16
  // bytes and the seed from the next 32.
  random.fill(id);
  base::SecretBytes seed(kSeedBytes);
  random.fill(seed.span());
  return InstallationIdentity{
      hex_lower(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())),
      SigningKey::from_seed(seed.span().first<kSeedBytes>())};
}

namespace {

using ProtectorStep =
    Result<base::SecretBytes> (platform::DataProtector::*)(std::span<const unsigned char>);

Result<base::SecretBytes> protector_step(platform::DataProtector& protector, ProtectorStep step,
                                         std::string_view name,
                                         std::span<const unsigned char> data) {
  // The system call takes a 32-bit length.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("Слишком большой секрет DPAPI");
  }
  // Calls protect or unprotect through the member pointer, so both directions share the size check
  // and the error wording.
  auto out = (protector.*step)(data);
  if (!out) return fail("DPAPI {} завершился с ошибкой {}", name, out.error());
  return out;
}

}  // namespace

Result<base::SecretBytes> dpapi_protect(platform::DataProtector& protector,
                                        std::span<const unsigned char> data) {
  return protector_step(protector, &platform::DataProtector::protect, "protect", data);
}

Result<base::SecretBytes> dpapi_unprotect(platform::DataProtector& protector,
                                          std::span<const unsigned char> data) {
  return protector_step(protector, &platform::DataProtector::unprotect, "unprotect", data);
}

base::Json persisted_identity_to_value(const PersistedIdentity& record) {
  base::Json value = base::Json::object();
  value["installation_id"] = record.installation_id;
  value["protected_signing_key"] = record.protected_signing_key;
  return value;
}

Result<base::Json> serialize_identity(const InstallationIdentity& identity,
                                      platform::DataProtector& protector) {
  base::SecretBytes seed = identity.signing_key.seed();
  auto protected_seed = dpapi_protect(protector, seed.span());
  // Wiped before the result is checked, so the copy is cleared on failure too.
  seed.wipe();
  if (!protected_seed) return std::unexpected(protected_seed.error());
  return persisted_identity_to_value(
      {identity.installation_id, base::base64_encode(protected_seed->view())});
}

Result<PersistedIdentity> read_persisted_identity(const base::Json& value) {
  if (!value.is_object()) {
    return fail("недопустимый тип {}, ожидался {}", value.type_name(), kPersistedType);
  }
  TOLM_TRY(id, read_text_field(value, "installation_id"));
  TOLM_TRY(key, read_text_field(value, "protected_signing_key"));
  return PersistedIdentity{std::move(*id), std::move(*key)};
}

Result<InstallationIdentity> restore_identity(const base::Json& value,
                                              platform::DataProtector& protector) {
  auto record = read_persisted_identity(value);
  if (!record) return fail("Некорректная запись ключа установки: {}", record.error());
  // The id is checked before any decoding or unprotecting is done.
  if (!is_installation_id(record->installation_id)) return fail("Некорректный installationId");
  auto blob = base::base64_decode_strict(record->protected_signing_key);
  if (!blob) return fail("Некорректный защищённый ключ установки: {}", blob.error());
  TOLM_TRY(seed, dpapi_unprotect(protector,
                                 std::span(reinterpret_cast<const unsigned char*>(blob->data()),
                                           blob->size())));
  // A seed of any other length is wiped and rejected, because from_seed needs exactly 32 bytes.
  if (seed->size() != kSeedBytes) {
    seed->wipe();
    return fail("Некорректная длина ключа установки");
  }
  // installation_id is moved out; record is not used afterwards.
  InstallationIdentity identity{std::move(record->installation_id),
                                SigningKey::from_seed(seed->span().first<kSeedBytes>())};
  seed->wipe();
  return identity;
}

Status restore_identity_slot(LauncherState& state, const base::Json& value,
                             platform::DataProtector& protector) {
  TOLM_TRY(identity, restore_identity(value, protector));
  // Only the assignment is locked; restoring runs without the lock.
  std::lock_guard lock(state.identity_mutex);
  state.identity_slot = std::move(*identity);
  return {};
}

Result<InstallationIdentity> get_or_create_identity(LauncherState& state, base::Store& store,
                                                    platform::DataProtector& protector) {
  std::optional<InstallationIdentity> created;
  {
    // Held while generating, so a second first caller waits and finds ours.
    std::lock_guard lock(state.identity_mutex);
    // Returns a copy of the existing identity, signing key included.
    if (state.identity_slot) return *state.identity_slot;
    state.identity_slot = generate_identity();
    // A copy is kept so serializing and saving can run after the lock is released.
    created = *state.identity_slot;
  }
  // The slot is filled before the save: a failed save is reported to this
  // caller only, and later calls answer the unsaved identity.
  TOLM_TRY(value, serialize_identity(*created, protector));
  // A failed save is reported with the entry already set in the store.
  store.set(kIdentityStoreKey, std::move(*value));
  if (auto saved = store.save(); !saved) {
    return fail("Сохранение ключа установки: {}", saved.error());
  }
  return std::move(*created);
}

Result<IdentityView> get_identity_blocking(LauncherState& state, base::Store& store,
                                           platform::DataProtector& protector) {
  TOLM_TRY(identity, get_or_create_identity(state, store, protector));
  // The 32-byte public key encodes to 44 Base64 characters.
  const auto public_key = identity->signing_key.public_key();
  return IdentityView{identity->installation_id,
                      base::base64_encode(std::string_view(
                          reinterpret_cast<const char*>(public_key.data()), public_key.size()))};
}

base::Json write_identity_view(const IdentityView& view) {
  base::Json value = base::Json::object();
  value["installationId"] = view.installation_id;
  value["publicKey"] = view.public_key;
  return value;
}

Result<base::Json> launcher_get_identity(LauncherState& state, base::Store& store,
                                         platform::DataProtector& protector) {
  // Catches std::exception from any step below, such as the store or the protector, and returns
  // its text as the error.
  try {
    TOLM_TRY(view, get_identity_blocking(state, store, protector));
    return write_identity_view(*view);
  } catch (const std::exception& error) {
    return fail("Не удалось получить ключ установки: {}", error.what());
  }
}

}  // namespace tolm::launcher
