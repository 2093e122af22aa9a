/*
 * Seals and opens user data with libsodium's XChaCha20-Poly1305, using a random key that belongs
 * to this user and is kept in a file of its own. A blob holds the four magic bytes, a random
 * nonce, then the ciphertext with its tag, and the fixed label is bound to it as associated data.
 * protect makes the key on first use, through prepare_dir and create_key. unprotect only reads a
 * key that already exists, so it fails until something has been protected.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.hpp"
#include "base/unique_fd.hpp"

namespace tolm::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::array<unsigned char, 4> kMagic = {'T', 'D', 'P', '1'};
// Bound to every blob, so a blob sealed under this key for another purpose
// never opens here.
constexpr std::string_view kLabel = "tolm user data protection v1";
constexpr const char* kKeyFileName = "user.key";

// The error holds the system text and the raw code, such as EBADMSG for any blob that does not
// open.
std::unexpected<std::string> system_failure(int code) {
  return fail("{} ({})", base::system_error_text(code), code);
}

class UserKeyProtector final : public DataProtector {
 public:
  explicit UserKeyProtector(fs::path key_dir) : key_dir_(std::move(key_dir)) {}

  Result<base::SecretBytes> protect(std::span<const unsigned char> data) override {
    TOLM_TRY(key, load_key(/*create=*/true));
    // With the 24-byte nonce and 16-byte tag, 10 bytes of data give a blob of 4 + 24 + 10 + 16 =
    // 54 bytes.
    base::SecretBytes blob(kMagic.size() + kNonceBytes + data.size() + kTagBytes);
    unsigned char* nonce = blob.data() + kMagic.size();
    std::copy(kMagic.begin(), kMagic.end(), blob.data());
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long sealed_length = 0;
    // The ciphertext and its tag are written straight after the nonce, which fills the blob
    // exactly.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceBytes, &sealed_length, data.data(), data.size(),
        reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), nullptr, nonce,
        key->data());
    return blob;
  }

  Result<base::SecretBytes> unprotect(std::span<const unsigned char> blob) override {
    // This length check keeps sealed_length at kTagBytes or more, so the size of data below cannot
    // wrap around. A blob that holds only a tag opens to empty data.
    if (blob.size() < kMagic.size() + kNonceBytes + kTagBytes ||
        !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
      return system_failure(EBADMSG);
    }
    // No key is made here: when there is no key file, read_key fails on open with ENOENT.
    TOLM_TRY(key, load_key(/*create=*/false));
    const unsigned char* nonce = blob.data() + kMagic.size();
    const unsigned char* sealed = nonce + kNonceBytes;
    const std::size_t sealed_length = blob.size() - kMagic.size() - kNonceBytes;
    base::SecretBytes data(sealed_length - kTagBytes);
    unsigned long long data_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            data.data(), &data_length, nullptr, sealed, sealed_length,
            reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), nonce,
            key->data()) != 0) {
      // A damaged blob and one sealed under another user's key look alike.
      return system_failure(EBADMSG);
    }
    return data;
  }

 private:
  fs::path key_path() const { return key_dir_ / kKeyFileName; }

  // The folder is made 0700 and must belong to this user.
  Status prepare_dir() const {
    std::error_code error;
    if (key_dir_.has_parent_path()) fs::create_directories(key_dir_.parent_path(), error);
    if (::mkdir(key_dir_.c_str(), 0700) != 0 && errno != EEXIST) return system_failure(errno);
    struct stat info {};
    // lstat, not stat, is used here, so a symbolic link standing in for the folder fails the
    // directory check.
    if (::lstat(key_dir_.c_str(), &info) != 0) return system_failure(errno);
    if (!S_ISDIR(info.st_mode)) return system_failure(ENOTDIR);
    if (info.st_uid != ::geteuid()) return system_failure(EACCES);
    return {};
  }

  // Writes a new key beside the final name and links it into place, so a
  // reader never sees a half-written key and a key made by another process at
  // the same moment is never overwritten.
  Status create_key() const {
    TOLM_CHECK(prepare_dir());
    std::string temp = (key_dir_ / "user.key.XXXXXX").string();
    // mkostemp replaces the XXXXXX in temp with a unique name in place, so temp then names the
    // file for link and unlink.
    base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) return system_failure(errno);
    base::SecretBytes key(kKeyBytes);
    randombytes_buf(key.data(), key.size());
    Status written = base::write_all(fd.get(), key.data(), key.size());
    if (!written) written = system_failure(errno);
    if (written && ::fsync(fd.get()) != 0) written = system_failure(errno);
    // link never replaces an existing name. On EEXIST, the key another process linked first is
    // kept and this one is discarded, and read_key then reads that winning key.
    if (written && ::link(temp.c_str(), key_path().c_str()) != 0 && errno != EEXIST) {
      written = system_failure(errno);
    }
    ::unlink(temp.c_str());
    return written;
  }

  Result<base::SecretBytes> read_key() const {
    base::UniqueFd fd(::open(key_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return system_failure(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return system_failure(errno);
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return system_failure(EACCES);
    // A key file of any length but the key size is refused rather than read short.
    if (info.st_size != static_cast<off_t>(kKeyBytes)) return system_failure(EBADMSG);
    base::SecretBytes key(kKeyBytes);
    std::size_t done = 0;
    // A short read carries on and EINTR is retried; reaching end of file before the full key gives
    // EBADMSG.
    while (done < key.size()) {
      const ssize_t n = ::read(fd.get(), key.data() + done, key.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_failure(errno);
      if (n == 0) return system_failure(EBADMSG);
      done += static_cast<std::size_t>(n);
    }
    return key;
  }

  Result<base::SecretBytes> load_key(bool create) const {
    base::ensure_sodium();
    struct stat info {};
    // The key is made only when lstat reports it missing. Any other lstat failure falls through to
    // read_key, which reports its own error.
    if (create && ::lstat(key_path().c_str(), &info) != 0 && errno == ENOENT) {
      TOLM_CHECK(create_key());
    }
    return read_key();
  }

  fs::path key_dir_;
};

}  // namespace

std::unique_ptr<DataProtector> make_user_key_protector(fs::path key_dir) {
  return std::make_unique<UserKeyProtector>(std::move(key_dir));
}

fs::path default_protection_key_dir() {
  return base::app_data_dir() / "protection";
}

}  // namespace tolm::platform
