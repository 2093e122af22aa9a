// The updater's public key: a key that decodes names its id in upper-case hex,
// and the key file made again from it decodes to the same key.
#include <algorithm>

#include "appconfig/updater_key.hpp"
#include "base/base64.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto key = appconfig::decode_updater_pubkey(fuzz::as_text(data, size));
  // Inputs that do not decode as a key end the run here; only a decoded key has properties to
  // check.
  if (!key) return 0;
  fuzz::require(
      key->key_id_hex.size() == 16 &&
          std::all_of(key->key_id_hex.begin(), key->key_id_hex.end(),
                      [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }),
      "the key id is sixteen upper-case hex digits", fuzz::quoted(key->key_id_hex));

  // The key file is rebuilt from the decoded parts: "Ed", then the raw key id bytes, then the raw
  // public key bytes, all base64-encoded under a comment line naming the hex id.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key->key_id.data()), key->key_id.size());
  raw.append(reinterpret_cast<const char*>(key->public_key.data()), key->public_key.size());
  const std::string file =
      "untrusted comment: public key " + key->key_id_hex + "\n" + base::base64_encode(raw) + "\n";
  // The rebuilt file is itself base64-encoded before decoding, the same form the fuzz input is
  // handed to the decoder in.
  const auto again = appconfig::decode_updater_pubkey(base::base64_encode(file));
  fuzz::require(again.has_value(), "a key file made from the key decodes",
                fuzz::quoted(file) + "\n" + (again ? "" : again.error()));
  // All three fields must match at once, so a key that decodes again but with a different id or
  // hex text still fails.
  fuzz::require(again->key_id == key->key_id && again->public_key == key->public_key &&
                    again->key_id_hex == key->key_id_hex,
                "a key file made from the key decodes to the same key", fuzz::quoted(file));
  return 0;
}
