// The values the launcher reads back from the user's store at start-up: the
// client records, the installation identity and the pending game folder. Each
// reader takes exactly the shapes it documents; what it takes written back
// reads as the same; the records restored are exactly those with a folder; an
// identity restores only from a key sealed for this user.
#include <stdlib.h>

#include <cstdlib>
#include <memory>

#include "base/base64.hpp"
#include "base/store.hpp"
#include "fuzz_support.hpp"
#include "launcher/identity.hpp"
#include "launcher/launcher_state.hpp"
#include "launcher/persisted_clients.hpp"
#include "platform/data_protection.hpp"

using namespace tolm;
namespace fs = std::filesystem;

namespace {

// Seals nothing: the stored blob is the seed itself, so that the seeds can
// hold identities that restore.
class OpenProtector final : public platform::DataProtector {
 public:
  // protect and unprotect both return their input, so a stored blob is the seed itself.
  Result<base::SecretBytes> protect(std::span<const unsigned char> data) override {
    return base::SecretBytes(data);
  }
  Result<base::SecretBytes> unprotect(std::span<const unsigned char> blob) override {
    return base::SecretBytes(blob);
  }
};

// The user's own protector, its key made once in a folder of this process
// beside the scratch folder (which is emptied for every input).
const fs::path& key_folder() {
  // The path is allocated and never freed, so it still exists whenever the exit handler below
  // runs.
  static const fs::path* const folder = [] {
    // Only the scratch folder's location is used: a scratch folder ".../x" gives a key folder
    // ".../x-key", which emptying the scratch folder does not touch.
    const fs::path& root = fuzz::fresh_scratch_folder();
    const auto* made = new fs::path(root.parent_path() / (root.filename().string() + "-key"));
    // Registered once, on the first call; removal errors are ignored.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(key_folder(), ignored);
    });
    return made;
  }();
  return *folder;
}

platform::DataProtector& user_protector() {
  // Released from its owner and never deleted, so one protector and one key serve the whole
  // process.
  static platform::DataProtector* const protector = [] {
    auto made = platform::make_user_key_protector(key_folder());
    // Protecting one byte makes the key now, and fails the harness if it cannot be made.
    const unsigned char probe[1] = {1};
    fuzz::require(made->protect(probe).has_value(), "harness: the user key is made");
    return made.release();
  }();
  return *protector;
}

// Absent, null and a string are all accepted; any other type refuses.
bool optional_text(const base::Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() || it->is_string();
}

// "clients": absent, or an object of objects whose three texts are each
// absent, null or a string and whose flag is absent or a boolean.
bool clients_allowed(const base::Json& value) {
  // A value that is no object is refused, but an object without "clients" is accepted.
  if (!value.is_object()) return false;
  const auto clients = value.find("clients");
  if (clients == value.end()) return true;
  if (!clients->is_object()) return false;
  for (const auto& [key, entry] : clients->items()) {
    if (!entry.is_object() || !optional_text(entry, "game_dir") ||
        !optional_text(entry, "client_url") || !optional_text(entry, "configs_url")) {
      return false;
    }
    const auto flag = entry.find("needs_config_repatch");
    // The flag may be absent; a present flag that is no boolean refuses the whole value.
    if (flag != entry.end() && !flag->is_boolean()) return false;
  }
  return true;
}

bool same_client(const launcher::PersistedClient& a, const launcher::PersistedClient& b) {
  return a.game_dir == b.game_dir && a.client_url == b.client_url &&
         a.configs_url == b.configs_url && a.needs_config_repatch == b.needs_config_repatch;
}

void check_clients(const base::Json& value) {
  const auto persisted = launcher::read_persisted(value);
  fuzz::require(persisted.has_value() == clients_allowed(value),
                "the client records are read exactly in their documented shape", value.dump());
  launcher::LauncherState state;
  // Loading runs even when reading fails, so that the check below can show it restores nothing
  // then.
  launcher::load_persisted_clients(state, value);
  if (!persisted) {
    fuzz::require(state.clients.empty(), "unreadable records restore nothing", value.dump());
    return;
  }
  // The records are written with persisted_to_json and read again, and must keep both their count
  // and each record.
  const auto again = launcher::read_persisted(launcher::persisted_to_json(*persisted));
  fuzz::require(again.has_value() && again->clients.size() == persisted->clients.size(),
                "records written back read again", value.dump());
  std::size_t with_folder = 0;
  for (const auto& [key, client] : persisted->clients) {
    const auto it = again->clients.find(key);
    fuzz::require(it != again->clients.end() && same_client(it->second, client),
                  "records written back read as the same", key);
    // A record without a folder is read but never restored into the state.
    if (!client.game_dir) continue;
    ++with_folder;
    const auto restored = state.clients.find(key);
    // The restored folder is a path, so it is compared through its string form.
    fuzz::require(restored != state.clients.end() && restored->second.game_dir &&
                      restored->second.game_dir->string() == *client.game_dir &&
                      restored->second.client_url == client.client_url &&
                      restored->second.configs_url == client.configs_url &&
                      restored->second.needs_config_repatch == client.needs_config_repatch,
                  "a record with a folder is restored as stored", key);
  }
  // Each folder record was found above, so equal counts mean the state holds those records and no
  // others.
  fuzz::require(state.clients.size() == with_folder, "only the records with a folder are restored",
                value.dump());
}

bool is_lower_hex_id(const std::string& text) {
  // Exactly 32 characters of 0-9 and a-f; a single upper-case letter, as in "...ABCDEF", refuses
  // the id.
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void check_identity(const base::Json& value) {
  const auto record = launcher::read_persisted_identity(value);
  // Both fields must be present strings; other keys in the object are allowed.
  const bool shaped = value.is_object() && value.contains("installation_id") &&
                      value["installation_id"].is_string() &&
                      value.contains("protected_signing_key") &&
                      value["protected_signing_key"].is_string();
  fuzz::require(record.has_value() == shaped,
                "the identity record is read exactly when both fields are texts", value.dump());

  // No key that was not sealed for this user unprotects.
  fuzz::require(!launcher::restore_identity(value, user_protector()).has_value(),
                "an identity restores only from a key sealed for this user", value.dump());

  OpenProtector open;
  // With the open protector the blob is the seed, so restoring depends only on the id and on the
  // key decoding.
  const auto identity = launcher::restore_identity(value, open);
  bool restorable = false;
  if (record && is_lower_hex_id(record->installation_id)) {
    // Strict base64 must decode to exactly kSeedBytes bytes; any other length is not restorable.
    const auto seed = base::base64_decode_strict(record->protected_signing_key);
    restorable = seed && seed->size() == launcher::kSeedBytes;
  }
  fuzz::require(identity.has_value() == restorable,
                "an identity restores exactly from a lower-case id and a 32-byte key",
                value.dump());
  if (!identity) return;
  // record is set here, because restorable needed it.
  fuzz::require(identity->installation_id == record->installation_id,
                "the restored id is the stored one", value.dump());
  // Written with the same open protector, so the stored key is the seed again and restores below.
  const auto written = launcher::serialize_identity(*identity, open);
  fuzz::require(written.has_value(), "a restored identity is written again");
  const auto again = launcher::restore_identity(*written, open);
  // The signing keys are compared through their public keys.
  fuzz::require(again && again->installation_id == identity->installation_id &&
                    again->signing_key.public_key() == identity->signing_key.public_key(),
                "an identity written back restores as the same", written->dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)user_protector();
  // user_protector was called first, so key_folder's first call to fresh_scratch_folder has
  // already been made before this one.
  const fs::path& folder = fuzz::fresh_scratch_folder();
  const fs::path path = folder / "launcher.json";
  fuzz::write_bytes(path, fuzz::as_text(data, size));
  const auto store = base::Store::open(path);
  // Any bytes must open, because a file that is no object is moved aside and the store opens
  // empty.
  fuzz::require(store.has_value(), "a readable store file opens");

  // Each value is checked only when the store holds it.
  const auto clients = (*store)->get(launcher::kClientsStoreKey);
  if (clients) check_clients(*clients);
  const auto identity = (*store)->get(launcher::kIdentityStoreKey);
  if (identity) check_identity(*identity);

  const auto pending = (*store)->get(launcher::kPendingGameDirStoreKey);
  const auto pending_dir = launcher::read_pending_game_dir(**store);
  // A string gives its text; any other value, or no value, gives none.
  fuzz::require(pending_dir == ((pending && pending->is_string())
                                    ? std::optional<std::string>(pending->get<std::string>())
                                    : std::nullopt),
                "the pending folder is read exactly when it is a text");
  return 0;
}
