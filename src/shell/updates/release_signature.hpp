#pragma once
// Signatures of released program builds in the minisign signature-file form:
//
//   untrusted comment: <text>
//   <Base64 of: algorithm "Ed" or "ED", key id (8 bytes), Ed25519 signature (64)>
//   trusted comment: <text>
//   <Base64 of: Ed25519 signature of the file signature followed by the trusted comment>
//
// "Ed" signs the file itself, "ED" signs the BLAKE2b-512 hash of the file. A
// build is accepted only when the key id is the built-in key's and both
// signatures verify with it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "appconfig/updater_key.hpp"
#include "base/result.hpp"

namespace tolm::shell {

enum class SignatureAlgorithm { whole_file, prehashed };

struct ReleaseSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  std::array<std::uint8_t, 8> key_id{};  // least significant byte first
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Lines end with "\n" or "\r\n"; the last one may lack it. Error:
// "подпись релиза повреждена: {}".
Result<ReleaseSignature> parse_release_signature(std::string_view text);

// Checks a build as its bytes arrive.
class SignatureCheck {
 public:
  // Refuses a signature made by another key: "подпись релиза сделана другим
  // ключом ({key id})".
  static Result<SignatureCheck> create(const ReleaseSignature& signature,
                                       const appconfig::UpdaterPublicKey& key);
  SignatureCheck(SignatureCheck&&) noexcept;
  SignatureCheck& operator=(SignatureCheck&&) noexcept;
  ~SignatureCheck();

  void update(std::string_view bytes);
  // Errors: "подпись релиза не сходится с файлом", "подпись доверенного
  // комментария неверна".
  Status finish();

 private:
  struct State;
  explicit SignatureCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole check over bytes in memory.
Status verify_release_signature(const ReleaseSignature& signature,
                                const appconfig::UpdaterPublicKey& key, std::string_view content);

}  // namespace tolm::shell
