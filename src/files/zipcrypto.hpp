#pragma once
// Traditional PKWARE encryption of entry data, as the game's encrypted .rfs
// archives use it. Obfuscation only; it protects nothing.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::files {

// Encrypts `data` (the compressed bytes) under `password`: the 12-byte
// encryption header, whose last byte is the CRC's high byte, followed by the
// data. The first eleven header bytes are a fixed pattern, so the same input
// always gives the same output.
std::string zipcrypto_encrypt(std::string_view data, std::string_view password,
                              std::uint32_t crc32);

}  // namespace tolm::files
