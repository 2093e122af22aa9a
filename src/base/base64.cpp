#include "base/base64.hpp"

#include <sodium.h>

namespace tolm::base {

namespace {

void ensure_sodium() {
  // Thread-safe once; the Base64 routines work even if initialisation fails.
  [[maybe_unused]] static const int initialised = sodium_init();
}

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

}  // namespace

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  // The encoded length counts the terminating NUL that libsodium writes.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), kVariant);
  out.pop_back();
  return out;
}

Result<std::string> base64_decode_strict(std::string_view text) {
  ensure_sodium();
  // Canonical padded Base64 always comes in whole groups of four.
  if (text.size() % 4 != 0) return fail("некорректный Base64: длина не кратна 4");
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t out_length = 0;
  const char* end = nullptr;
  // No characters to ignore: white space is refused. libsodium itself refuses
  // missing padding and non-zero trailing bits; it stops at the first byte it
  // cannot use, so the end pointer shows trailing data.
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                   text.data(), text.size(), nullptr, &out_length, &end, kVariant);
  if (rc != 0 || end != text.data() + text.size()) return fail("некорректный Base64");
  out.resize(out_length);
  return out;
}

}  // namespace tolm::base
