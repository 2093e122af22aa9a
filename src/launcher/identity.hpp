#pragma once
// The installation identity: a random installation id and an Ed25519 signing
// key, made on first use, kept in LauncherState's identity slot and stored
// under "identity" with the key's seed protected for the current user.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/secrets.hpp"
#include "base/store.hpp"
#include "platform/data_protection.hpp"

namespace tolm::launcher {

struct LauncherState;

inline constexpr const char* kIdentityStoreKey = "identity";
inline constexpr std::size_t kSeedBytes = 32;

// An Ed25519 key built from a 32-byte seed (RFC 8032). Copies are full copies;
// every copy wipes its secret when it goes.
class SigningKey {
 public:
  static SigningKey from_seed(std::span<const unsigned char, kSeedBytes> seed);

  std::array<unsigned char, 32> public_key() const;
  std::array<unsigned char, 64> sign(std::string_view message) const;
  // A copy of the seed, for protecting it.
  base::SecretBytes seed() const;

 private:
  SigningKey() = default;
  base::SecretBytes secret_;  // seed followed by the public key
};

struct InstallationIdentity {
  std::string installation_id;  // 32 lower-case hex digits
  SigningKey signing_key;
};

// The stored record, keys in this order.
struct PersistedIdentity {
  std::string installation_id;
  std::string protected_signing_key;  // Base64 of the protected seed
};

// What the page may see: never the key's secret.
struct IdentityView {
  std::string installation_id;
  std::string public_key;  // Base64, 44 characters
};

// 16 random bytes for the id, then 32 for the seed.
InstallationIdentity generate_identity(base::RandomSource& random = base::system_random());

// Protects `data` for the current user, or unprotects what was protected so.
// Errors: "Слишком большой секрет DPAPI" for 2^32 bytes or more, else
// "DPAPI protect завершился с ошибкой {}" / "DPAPI unprotect завершился с ошибкой {}".
Result<base::SecretBytes> dpapi_protect(platform::DataProtector& protector,
                                        std::span<const unsigned char> data);
Result<base::SecretBytes> dpapi_unprotect(platform::DataProtector& protector,
                                          std::span<const unsigned char> data);

// The stored record of `identity`, its seed protected.
Result<base::Json> serialize_identity(const InstallationIdentity& identity,
                                      platform::DataProtector& protector);
base::Json persisted_identity_to_value(const PersistedIdentity& record);

// Both keys required and strings, in any order; other keys are ignored.
Result<PersistedIdentity> read_persisted_identity(const base::Json& value);

// The stored record back to an identity; the first failing check answers.
Result<InstallationIdentity> restore_identity(const base::Json& value,
                                              platform::DataProtector& protector);

// Start-up: fills the slot from the stored record; on failure the slot is
// left as it was.
Status restore_identity_slot(LauncherState& state, const base::Json& value,
                             platform::DataProtector& protector);

// The slot's identity, made and stored on first use. Two first calls never
// make two identities. When storing fails the caller gets the error but the
// new identity stays in the slot for the rest of the run.
Result<InstallationIdentity> get_or_create_identity(LauncherState& state, base::Store& store,
                                                    platform::DataProtector& protector);

Result<IdentityView> get_identity_blocking(LauncherState& state, base::Store& store,
                                           platform::DataProtector& protector);

// {"installationId":…,"publicKey":…}
base::Json write_identity_view(const IdentityView& view);

// The body of the command: the view as a JSON object, or the error text.
Result<base::Json> launcher_get_identity(LauncherState& state, base::Store& store,
                                         platform::DataProtector& protector);

}  // namespace tolm::launcher
