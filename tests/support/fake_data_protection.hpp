#pragma once
// Data protectors for tests: one that counts calls to a real protector, and
// one that fails or throws.
#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/data_protection.hpp"

namespace tolm::test {

class CountingProtector final : public platform::DataProtector {
 public:
  explicit CountingProtector(platform::DataProtector& inner) : inner_(inner) {}
  std::atomic<int> protects{0};
  std::atomic<int> unprotects{0};

  Result<base::SecretBytes> protect(std::span<const unsigned char> data) override {
    ++protects;
    return inner_.protect(data);
  }
  Result<base::SecretBytes> unprotect(std::span<const unsigned char> blob) override {
    ++unprotects;
    return inner_.unprotect(blob);
  }

 private:
  platform::DataProtector& inner_;
};

// Answers `error` to every call, or throws it when `throws` is set.
class FailingProtector final : public platform::DataProtector {
 public:
  explicit FailingProtector(std::string error, bool throws = false)
      : error_(std::move(error)), throws_(throws) {}

  Result<base::SecretBytes> protect(std::span<const unsigned char>) override { return answer(); }
  Result<base::SecretBytes> unprotect(std::span<const unsigned char>) override { return answer(); }

 private:
  Result<base::SecretBytes> answer() {
    if (throws_) throw std::runtime_error(error_);
    return fail(error_);
  }
  std::string error_;
  bool throws_;
};

}  // namespace tolm::test
