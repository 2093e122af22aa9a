#pragma once
// The release-signing public key of the updater settings: Base64 of a minisign
// public-key file, i.e. a comment line ending with the key id in hex and a line
// with the Base64 of "Ed" + key id (least significant byte first) + Ed25519 key.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::appconfig {

struct UpdaterPublicKey {
  std::array<std::uint8_t, 8> key_id{};       // as stored: least significant byte first
  std::array<std::uint8_t, 32> public_key{};  // Ed25519
  std::string key_id_hex;                     // 16 upper-case digits, most significant first
};

Result<UpdaterPublicKey> decode_updater_pubkey(std::string_view base64_text);

}  // namespace tolm::appconfig
