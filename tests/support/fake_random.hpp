#pragma once
// A random source that hands out fixed bytes in order, for byte-exact tests.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/secrets.hpp"

namespace tolm::test {

class ScriptedRandom final : public base::RandomSource {
 public:
  // The bytes of the given hex texts, one after another.
  explicit ScriptedRandom(std::vector<std::string> hex_chunks);
  void fill(std::span<unsigned char> out) override;  // fails the test when short
  std::size_t remaining() const { return bytes_.size() - next_; }

 private:
  std::vector<unsigned char> bytes_;
  std::size_t next_ = 0;
};

std::vector<unsigned char> from_hex(std::string_view hex);

}  // namespace tolm::test
