/*
 * Turns hex text into bytes and serves those bytes as a scripted random source. The bytes are
 * handed out in order, and the test fails if more are asked for than remain.
 */
#include "support/fake_random.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace tolm::test {

std::vector<unsigned char> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "not a hex digit: " << c;
    return 0;
  };
  EXPECT_EQ(hex.size() % 2, 0u) << hex;
  std::vector<unsigned char> out;
  // The size check reports an odd trailing digit, which is then dropped: "abc" gives the single
  // byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

ScriptedRandom::ScriptedRandom(std::vector<std::string> hex_chunks) {
  for (const auto& chunk : hex_chunks) {
    const auto bytes = from_hex(chunk);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
}

void ScriptedRandom::fill(std::span<unsigned char> out) {
  if (remaining() < out.size()) {
    ADD_FAILURE() << "scripted random bytes ran out";
    // The output is zeroed so the caller still gets defined bytes, and next_ does not move.
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(next_), out.size(), out.begin());
  next_ += out.size();
}

}  // namespace tolm::test
