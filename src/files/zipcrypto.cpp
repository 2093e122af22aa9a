/*
 * Implements the traditional PKWARE stream cipher for one entry. Keys holds the three 32-bit keys
 * and is first fed every password byte. After that, each output byte is the plain byte XORed with
 * stream_byte, and then that plain byte updates the keys. zipcrypto_encrypt encrypts the 12-byte
 * header and the data in one continuous stream, so the header's bytes change the keys used for the
 * data.
 */
#include "files/zipcrypto.hpp"

#include <zlib.h>

#include <array>

namespace tolm::files {

namespace {

class Keys {
 public:
  // Takes zlib's CRC table, so crc_step uses the same table as zlib's CRC-32.
  Keys() : table_(get_crc_table()) {}

  void update(unsigned char plain) {
    // The raw table step of CRC-32, without the pre- and post-inversion that
    // crc32() applies.
    key0_ = crc_step(key0_, plain);
    key1_ = (key1_ + (key0_ & 0xff)) * 134775813u + 1;
    key2_ = crc_step(key2_, static_cast<unsigned char>(key1_ >> 24));
  }

  // Reads the keys without changing them, so it must be called before update for the same byte.
  unsigned char stream_byte() const {
    std::uint32_t t = (key2_ | 2) & 0xffff;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
  }

 private:
  std::uint32_t crc_step(std::uint32_t crc, unsigned char byte) const {
    return static_cast<std::uint32_t>(table_[(crc ^ byte) & 0xff]) ^ (crc >> 8);
  }

  const z_crc_t* table_;
  std::uint32_t key0_ = 0x12345678;
  std::uint32_t key1_ = 0x23456789;
  std::uint32_t key2_ = 0x34567890;
};

// Any constant will do: the reader checks only the twelfth byte.
constexpr std::array<unsigned char, 11> kHeaderPattern = {0x54, 0x6f, 0x6c, 0x6d, 0x2d, 0x72,
                                                          0x66, 0x73, 0x2d, 0x68, 0x64};

}  // namespace

std::string zipcrypto_encrypt(std::string_view data, std::string_view password,
                              std::uint32_t crc32) {
  Keys keys;
  for (char c : password) keys.update(static_cast<unsigned char>(c));

  std::string out(12 + data.size(), '\0');
  // The cipher byte uses the key state from before this plain byte is mixed in; a decryptor
  // recovers the plain byte first and then updates in the same order.
  auto encrypt = [&keys](unsigned char plain) {
    unsigned char cipher = plain ^ keys.stream_byte();
    keys.update(plain);
    return static_cast<char>(cipher);
  };
  for (std::size_t i = 0; i < kHeaderPattern.size(); ++i) out[i] = encrypt(kHeaderPattern[i]);
  // The twelfth header byte is the CRC's high byte, the value a reader compares after decrypting
  // the header.
  out[11] = encrypt(static_cast<unsigned char>(crc32 >> 24));
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[12 + i] = encrypt(static_cast<unsigned char>(data[i]));
  }
  return out;
}

}  // namespace tolm::files
