/*
 * Implements the wiping byte buffer and the process random source on libsodium. Assignment,
 * destruction and wipe() all zero the held bytes with sodium_memzero before giving them up, and
 * the random source initialises libsodium before every draw.
 */
#include "base/secrets.hpp"

#include <sodium.h>

#include <cstdlib>

namespace tolm::base {

void ensure_sodium() {
  // A function-local static, so sodium_init runs once even with concurrent callers, as the
  // language guarantees.
  static const int initialised = sodium_init();
  // Without a working random source no key could be trusted.
  if (initialised < 0) std::abort();
}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}

SecretBytes::SecretBytes(std::span<const unsigned char> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(const SecretBytes& other) = default;

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // The source is left explicitly empty, so its own later wipe has nothing to zero.
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    // The swap hands the just-wiped, empty vector to `other`, so no copy of the old secret remains
    // in either object.
    bytes_.swap(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<unsigned char> out) override {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace tolm::base
