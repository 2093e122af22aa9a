#pragma once
// Key material in memory, and the random source it is drawn from. Every
// holder of a secret wipes it when it goes, also on failure paths.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tolm::base {

// Initialises libsodium once for the process; safe from any thread.
void ensure_sodium();

// A byte buffer that is overwritten with zeros before its memory is released.
// Copies are full copies, each wiped on its own.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(std::span<const unsigned char> bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<unsigned char> span() { return bytes_; }
  std::span<const unsigned char> span() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  // Zeros the bytes and leaves the buffer empty.
  void wipe();

 private:
  // Never resized after construction, so no reallocation leaves a copy behind.
  std::vector<unsigned char> bytes_;
};

// Where random bytes come from; tests inject fixed bytes.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<unsigned char> out) = 0;
};

// The system's source (getrandom through libsodium); never fails.
RandomSource& system_random();

}  // namespace tolm::base
