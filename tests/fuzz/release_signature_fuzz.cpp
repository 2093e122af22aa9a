// Release signatures: a signature file that reads, written again, reads as the
// same signature; and a check over a fixed build passes only for the exact
// signatures the harness's own key makes, never for anything the fuzzer
// builds around them.
#include <sodium.h>

#include <algorithm>

#include "appconfig/updater_key.hpp"
#include "base/base64.hpp"
#include "fuzz_support.hpp"
#include "shell/updates/release_signature.hpp"

using namespace tolm;

namespace {

// The seed corpus signs kBuild with the key of this seed (make_corpus.py).
constexpr std::string_view kKeySeed = "tolm fuzz release signing key 01";
constexpr std::string_view kBuild = "tolm build for the fuzzer\n";

struct HarnessKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
};

const HarnessKey& harness_key() {
  static const HarnessKey key = [] {
    if (sodium_init() < 0) fuzz::property_failed("harness: sodium_init");
    HarnessKey made;
    crypto_sign_seed_keypair(made.public_key.data(), made.secret_key.data(),
                             reinterpret_cast<const unsigned char*>(kKeySeed.data()));
    return made;
  }();
  return key;
}

std::array<std::uint8_t, 64> sign(std::string_view message) {
  std::array<std::uint8_t, 64> out{};
  crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), harness_key().secret_key.data());
  return out;
}

std::string_view bytes_of(const std::array<std::uint8_t, 64>& array) {
  return {reinterpret_cast<const char*>(array.data()), array.size()};
}

std::string signature_file(const shell::ReleaseSignature& signature) {
  std::string raw = signature.algorithm == shell::SignatureAlgorithm::prehashed ? "ED" : "Ed";
  raw.append(reinterpret_cast<const char*>(signature.key_id.data()), signature.key_id.size());
  raw += bytes_of(signature.signature);
  // CR LF: a comment that itself ends with CR keeps it.
  return "untrusted comment: signature\r\n" + base::base64_encode(raw) +
         "\r\ntrusted comment: " + signature.trusted_comment + "\r\n" +
         base::base64_encode(bytes_of(signature.global_signature)) + "\r\n";
}

bool same(const shell::ReleaseSignature& a, const shell::ReleaseSignature& b) {
  return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto signature = shell::parse_release_signature(fuzz::as_text(data, size));
  if (!signature) return 0;

  const std::string written = signature_file(*signature);
  const auto again = shell::parse_release_signature(written);
  fuzz::require(again.has_value(), "a written signature reads again",
                fuzz::quoted(written) + "\n" + (again ? "" : again.error()));
  fuzz::require(same(*signature, *again), "a written signature reads the same",
                fuzz::quoted(written));

  // The harness key under the signature's own key id, so that the check runs
  // to the end.
  appconfig::UpdaterPublicKey key;
  key.key_id = signature->key_id;
  std::copy(harness_key().public_key.begin(), harness_key().public_key.end(),
            key.public_key.begin());
  if (!shell::verify_release_signature(*signature, key, kBuild)) return 0;

  std::string signed_message(kBuild);
  if (signature->algorithm == shell::SignatureAlgorithm::prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(kBuild.data()), kBuild.size(),
                       nullptr, 0);
    signed_message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  fuzz::require(signature->signature == sign(signed_message),
                "only the key's own signature of the build verifies");
  fuzz::require(signature->global_signature ==
                    sign(std::string(bytes_of(signature->signature)) + signature->trusted_comment),
                "only the key's own signature of the trusted comment verifies",
                fuzz::quoted(signature->trusted_comment));
  return 0;
}
