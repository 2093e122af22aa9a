#include "files/file_verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <openssl/evp.h>

#include "base/paths.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "files/file_io.hpp"

namespace tolm::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBlock = std::size_t{1024} * 1024;

// The length of a regular file (links followed), or none.
std::optional<std::uint64_t> regular_file_length(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  const auto length = fs::file_size(file, error);
  if (error) return std::nullopt;
  return length;
}

// The file of a key inside the game folder as a plain name, or none for a key
// that would leave it (such keys never reach the check; this keeps them
// harmless). The check only looks at the file by name, and a path object
// would take every name apart first.
std::optional<std::string> key_file_name(const fs::path& game_dir, std::string_view remote_key) {
  if (!base::is_safe_relative_name(remote_key)) return std::nullopt;
  std::string name = game_dir.native();
  if (!name.empty() && name.back() != '/') name += '/';
  const std::size_t start = name.size();
  name += remote_key;
  std::replace(name.begin() + static_cast<std::ptrdiff_t>(start), name.end(), '\\', '/');
  return name;
}

std::string size_signature(std::uint64_t size) {
  return "size:" + std::to_string(size);
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

const EVP_MD* md5_algorithm() {
  // Fetched once: an implicit fetch on every file costs a provider lookup.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return algorithm;
}

// The digest of an open file, read to its end. `length`, when known, spares
// the look at the file: a small file is read with one read of its size plus
// one that meets the end, and only a large one is announced as read in order.
std::string md5_of(int fd, std::optional<std::uint64_t> length) {
  if (!length) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) return {};
    length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  }
  if (*length >= kHashBlock) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  const EVP_MD* algorithm = md5_algorithm();
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (algorithm == nullptr || !context ||
      EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
    return {};
  }
  // A small file's buffer is its size and one byte; a file that has grown
  // since it was looked at goes on in whole blocks.
  std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlock, *length + 1));
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(block);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got)) != 1)
      return {};
    if (static_cast<std::size_t>(got) == block && block < kHashBlock) {
      block = kHashBlock;
      buffer = std::make_unique_for_overwrite<unsigned char[]>(block);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digest_length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{digest_length} * 2);
  for (unsigned int i = 0; i < digest_length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

// The digest of a key's file that a look found a regular file of `length`
// bytes: through the open game folder when there is one.
std::string key_file_md5(const fs::path& game_dir, int game_folder, std::string_view remote_key,
                         std::optional<std::uint64_t> length) {
  const auto file = key_file_name(game_dir, remote_key);
  if (!file) return {};
  const char* relative = file->c_str() + (file->size() - remote_key.size());
  const base::UniqueFd input(game_folder >= 0
                                 ? ::openat(game_folder, relative, O_RDONLY | O_CLOEXEC)
                                 : ::open(file->c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return {};
  return md5_of(input.get(), length);
}

}  // namespace

std::optional<std::uint64_t> size_signature_value(std::string_view signature) {
  constexpr std::string_view kPrefix = "size:";
  if (!signature.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = signature.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool md5_signatures_match(std::string_view a, std::string_view b) {
  return !a.empty() && base::equals_ignoring_ascii_case(a, b);
}

namespace {

// The cached signature of a key whose file is a regular file. A cached key
// whose file is gone is appended to `removed_keys` and gives none.
const std::string_view* cached_signature(const VerifiedFilesCache& cache,
                                         std::vector<std::string>& removed_keys,
                                         std::string_view lookup, const FileLook& look) {
  const auto found = cache.find(lookup);
  if (found == cache.end()) return nullptr;
  if (look.regular) return &found->second;
  removed_keys.emplace_back(lookup);
  return nullptr;
}

}  // namespace

FileLook look_at_file(const fs::path& game_dir, std::string_view remote_key) {
  const auto file = key_file_name(game_dir, remote_key);
  if (!file) return {};
  struct stat info {};
  if (::stat(file->c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {.error = errno};
  }
  if (!S_ISREG(info.st_mode)) return {};
  return {.length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), .regular = true};
}

FileCheckOutcome check_file(const fs::path& game_dir, const VerifiedFilesCache& cache,
                            std::vector<std::string>& removed_keys, std::string_view lookup,
                            std::string_view remote_key, const ListingEntry* listed,
                            const ManifestEntry* manifest, bool full, const FileLook* looked,
                            int game_folder, KeyFacts facts) {
  using enum FileCheckStatus;
  const bool inside = base::is_safe_relative_name(remote_key);
  // A look that did not ask for the length asks again where it counts: only
  // a full check's reading of a file with a digest does without it.
  const bool length_counts = manifest == nullptr || !full || cache.contains(lookup);
  const auto look = [&] {
    return looked != nullptr && (looked->length_known || !length_counts)
               ? *looked
               : look_at_file(game_dir, remote_key);
  };
  if (manifest == nullptr) {
    if (listed == nullptr) return {to_download, std::nullopt};
    std::string expected = size_signature(listed->size);
    if (!inside) return {to_download, std::move(expected)};
    const FileLook file = look();
    const std::string_view* cached = cached_signature(cache, removed_keys, lookup, file);
    const bool right_length = file.regular && file.length == listed->size;
    if (cached && size_signature_value(*cached) == listed->size && right_length) {
      return {unchanged, std::nullopt};
    }
    if (right_length) return {verified_now, std::move(expected)};
    return {to_download, std::move(expected)};
  }

  // The server does not offer a file it does not list.
  if (listed == nullptr) return {unchanged, std::nullopt};
  if (!inside) return {to_download, std::string(manifest->md5)};
  const FileLook file = look();
  const std::string_view* cached = cached_signature(cache, removed_keys, lookup, file);
  const bool listed_length = file.regular && file.length == listed->size;
  // A line vouches for its file only at the length the listing gives it,
  // unless the patches lay their own bytes over it.
  const bool patched_length = file.regular && facts.patched &&
                              (!facts.patched_length || file.length == *facts.patched_length);
  if (cached && md5_signatures_match(*cached, manifest->md5) && (listed_length || patched_length)) {
    return {unchanged, std::nullopt};
  }
  if (!full) {
    if (!listed_length) return {to_download, std::string(manifest->md5)};
    // The listed size stands for the manifest's MD5 only where nothing tells
    // otherwise: where `.gver` records another signature, or lacks the line
    // of a file it may once have had, the file on disk may be another
    // version of the same size, and it is read.
    if (cached == nullptr && facts.unrecorded_size_stands)
      return {verified_now, std::string(manifest->md5)};
  }
  // A file that is not there, or a folder, has no digest.
  if (file.regular &&
      md5_signatures_match(
          key_file_md5(game_dir, game_folder, remote_key,
                       file.length_known ? std::optional(file.length) : std::nullopt),
          manifest->md5)) {
    return {verified_now, std::string(manifest->md5)};
  }
  return {to_download, std::string(manifest->md5)};
}

bool file_matches(const fs::path& file, std::string_view signature) {
  if (const auto size = size_signature_value(signature)) {
    const auto length = regular_file_length(file);
    return length && *length == *size;
  }
  return md5_signatures_match(file_md5(file), signature);
}

std::string file_signature(const fs::path& game_dir, std::string_view lookup,
                           std::string_view remote_key, const ManifestMap& manifest,
                           const ListingMap& listing, std::string_view expected) {
  if (const auto entry = manifest.find(lookup); entry != manifest.end()) {
    std::string md5;
    if (const auto file = key_file_name(game_dir, remote_key)) md5 = file_md5(*file);
    return md5.empty() ? std::string(entry->second.md5) : md5;
  }
  if (const auto size = size_signature_value(expected)) return size_signature(*size);
  if (const auto entry = listing.find(lookup); entry != listing.end()) {
    return size_signature(entry->second.size);
  }
  return std::string(expected);
}

std::string file_md5(const fs::path& file) {
  const base::UniqueFd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return {};
  return md5_of(input.get(), std::nullopt);
}

Status restore_from_backup(const fs::path& backup, const fs::path& target) {
  std::error_code error;
  if (const auto parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, error);
    if (error) {
      if (const DiskFault fault = disk_fault_of(error.value()); fault != DiskFault::none) {
        return fail(disk_fault_text(fault, parent));
      }
      return fail("Создание {}: {}", parent.string(), base::system_error_text(error));
    }
  }
  // Copied beside the target under the partial download's name and renamed
  // over it: a link at the target is replaced, not written through, and a
  // crash leaves the old file or the whole copy.
  fs::path copy = target;
  copy += ".download";
  if (auto copied = copy_into_place(backup, target, copy); !copied) {
    if (const DiskFault fault = disk_fault_of(errno); fault != DiskFault::none) {
      std::optional<std::uint64_t> needed;
      if (const auto length = regular_file_length(backup)) needed = *length;
      return fail(disk_fault_text(fault, target.parent_path(), needed));
    }
    return fail("Копирование {} → {}: {}", backup.string(), target.string(), copied.error());
  }
  return {};
}

FileCheckRun::FileCheckRun(fs::path game_dir, std::shared_ptr<const VerifiedFilesCache> cache,
                           ProgressReporter reporter, std::uint64_t total, bool full)
    : game_dir(std::move(game_dir)),
      game_folder(::open(this->game_dir.empty() ? "." : this->game_dir.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      cache(std::move(cache)),
      reporter(std::move(reporter)),
      total(std::max<std::uint64_t>(total, 1)),
      full(full) {}

Result<FileCheckResult> check_file_task(FileCheckRun& run, const std::string& lookup,
                                        const ListingEntry* listed, const ManifestEntry* manifest) {
  if (listed == nullptr && manifest == nullptr) {
    return fail("universe содержит только ключи листинга/манифеста");
  }
  const FileCheckPermit permit(run);
  return check_file_with_permit(run, lookup, listed, manifest);
}

Result<FileCheckResult> check_file_with_permit(FileCheckRun& run, const std::string& lookup,
                                               const ListingEntry* listed,
                                               const ManifestEntry* manifest,
                                               const FileLook* looked) {
  FileCheckResult result;
  TOLM_TRY(outcome, check_key(run, lookup, listed, manifest, looked, result.removed_keys));
  result.status = outcome->status;
  result.signature = std::move(outcome->signature);
  result.lookup_key = lookup;
  result.remote_key = listed != nullptr ? listed->path : manifest->path;
  return result;
}

Result<FileCheckOutcome> check_key(FileCheckRun& run, std::string_view lookup,
                                   const ListingEntry* listed, const ManifestEntry* manifest,
                                   const FileLook* looked, std::vector<std::string>& removed_keys) {
  if (listed == nullptr && manifest == nullptr) {
    return fail("universe содержит только ключи листинга/манифеста");
  }
  const std::string_view remote_key = listed != nullptr ? listed->path : manifest->path;
  const std::uint64_t position = run.started.fetch_add(1) + 1;
  const float percent = static_cast<float>(position) / static_cast<float>(run.total) * 50.0f;
  send_progress(run.reporter.channel, std::string(remote_key), percent, std::nullopt);

  FileLook look;
  if (listed != nullptr) {
    look = looked != nullptr ? *looked : look_at_file(run.game_dir, remote_key);
    if (look.error != 0) {
      return fail("Чтение {}: {}", base::path_text(run.game_dir / remote_key),
                  base::system_error_text(look.error));
    }
  }
  static const VerifiedFilesCache kNoCache;
  const VerifiedFilesCache& cache = run.cache ? *run.cache : kNoCache;
  KeyFacts facts{.unrecorded_size_stands = run.unrecorded_size_stands};
  if (const auto patched = run.patched.find(lookup); patched != run.patched.end()) {
    facts.patched = true;
    facts.patched_length = patched->second;
  }
  return check_file(run.game_dir, cache, removed_keys, lookup, remote_key, listed, manifest,
                    run.full, listed != nullptr ? &look : nullptr, run.game_folder.get(), facts);
}

}  // namespace tolm::files
