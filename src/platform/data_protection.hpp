#pragma once
// Protecting small secrets for the current user: what is protected here can be
// unprotected only by the same user on the same machine.
//
// The Linux form keeps a 32-byte key of the user's own in a 0600 file inside a
// 0700 folder and seals data with XChaCha20-Poly1305 under it. That key is
// guarded by file modes alone, so the same user (or root) can read it; the
// login credentials play no part, unlike a system keystore.
#include <filesystem>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "base/secrets.hpp"

namespace tolm::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // Errors are the system's text and its code, e.g. "Bad message (74)".
  virtual Result<base::SecretBytes> protect(std::span<const unsigned char> data) = 0;
  virtual Result<base::SecretBytes> unprotect(std::span<const unsigned char> blob) = 0;
};

// A protector whose key lives in "<key_dir>/user.key". Protecting creates the
// key on first use; unprotecting never does. A key file that is not a regular
// file owned by this user, or not 32 bytes long, is refused.
std::unique_ptr<DataProtector> make_user_key_protector(std::filesystem::path key_dir);

// The key folder of the current user: "protection" under the application's
// data folder.
std::filesystem::path default_protection_key_dir();

}  // namespace tolm::platform
