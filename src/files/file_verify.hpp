#pragma once
// File verification: whether a client file can stay, is verified now, or must
// be fetched again; and the file operations of the repair (MD5, the test of a
// file against a signature, the signature to record, restoring a backup).
//
// A signature is 32 hexadecimal MD5 digits, or "size:" and a decimal length.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "files/client_manifest.hpp"
#include "files/distribution_keys.hpp"
#include "files/folder_listing.hpp"
#include "files/progress.hpp"
#include "files/verified_cache.hpp"

namespace tolm::files {

enum class FileCheckStatus {
  unchanged,     // the cache vouches for the file; nothing to record
  verified_now,  // the file passed; record the signature
  to_download,   // missing or different; queue it with the expected signature
};

struct FileCheckOutcome {
  FileCheckStatus status = FileCheckStatus::unchanged;
  // verified now: the signature to record; to download: the expected one.
  std::optional<std::string> signature;
};

// The number of a size signature: "size:" then an optional '+' and decimal
// digits that fit 64 bits. Anything else is an MD5 signature.
std::optional<std::uint64_t> size_signature_value(std::string_view signature);
// Same length and equal ignoring ASCII case; an empty text matches nothing.
bool md5_signatures_match(std::string_view a, std::string_view b);

// One look at a key's file. A key that would leave the game folder finds
// nothing; a look that fails otherwise than "not there" gives its error.
FileLook look_at_file(const std::filesystem::path& game_dir, std::string_view remote_key);

// What the check knows of a key beyond its entries.
struct KeyFacts {
  // An unrecorded file of the listed size is taken for the listed one
  // unread: only where `.gver` is not there (a folder this program never
  // checked). Where it is, a file without a line is one whose line the
  // program dropped (it found the file wrong, or began to replace it), or
  // one it never recorded: it is read.
  bool unrecorded_size_stands = true;
  // The patches lay over the file: its length is theirs, not the listing's;
  // `patched_length` is that length where the patches tell it (not for an
  // archive they patch).
  bool patched = false;
  std::optional<std::uint64_t> patched_length;
};

// Decides one key. A normal check reads no file contents (only metadata)
// where `.gver` vouches for a file of the listed length (any length for a
// file the patches lay over); other files of the listed size are read, as
// `facts` says; a file of another length is never current. A full check
// hashes files that have a manifest digest. Only a regular file
// counts as present: a folder of the same name is a missing file. A key in
// the cache whose file is gone is appended to `removed_keys`. `looked` is
// what a look at the key's file found already, if it was looked at before.
// `game_folder`, when open, is the game folder, through which a file is read
// by its key instead of its whole path.
FileCheckOutcome check_file(const std::filesystem::path& game_dir, const VerifiedFilesCache& cache,
                            std::vector<std::string>& removed_keys, std::string_view lookup,
                            std::string_view remote_key, const ListingEntry* listed,
                            const ManifestEntry* manifest, bool full,
                            const FileLook* looked = nullptr, int game_folder = -1,
                            KeyFacts facts = {});

// A size signature compares the length; any other is compared with the MD5.
bool file_matches(const std::filesystem::path& file, std::string_view signature);

// The signature to record for a file the repair has just restored or
// downloaded.
std::string file_signature(const std::filesystem::path& game_dir, std::string_view lookup,
                           std::string_view remote_key, const ManifestMap& manifest,
                           const ListingMap& listing, std::string_view expected);

// 32 lower-case hexadecimal digits, or "" when the file cannot be read. Reads
// in blocks of at most 1 MiB.
std::string file_md5(const std::filesystem::path& file);

// Creates the target's folders and copies the backup over it; the backup
// stays. The copy is made beside the target (its partial download's name),
// flushed and renamed over it: a link at the target is replaced, not written
// through, and a crash leaves the old file or the whole copy. Errors
// "Создание {}: {}" and "Копирование {} → {}: {}", or the text of a full or
// read-only disk.
Status restore_from_backup(const std::filesystem::path& backup,
                           const std::filesystem::path& target);

// Files the check verifies at once.
inline constexpr std::size_t kFilesCheckedAtOnce = 4;

// What the verification tasks of one check share. The cache is one snapshot
// read by every task.
struct FileCheckRun {
  FileCheckRun(std::filesystem::path game_dir, std::shared_ptr<const VerifiedFilesCache> cache,
               ProgressReporter reporter, std::uint64_t total, bool full);

  std::filesystem::path game_dir;
  base::UniqueFd game_folder;  // the game folder, opened once for every file read
  std::shared_ptr<const VerifiedFilesCache> cache;
  ProgressReporter reporter;
  std::uint64_t total;  // keys to verify, at least 1
  bool full;
  // `.gver` was not there when the check began (KeyFacts).
  bool unrecorded_size_stands = true;
  // The files the patches lay over, by lookup key, with the length they
  // give them where they tell it (files_patches_lay_over).
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> patched;
  std::counting_semaphore<> permits{kFilesCheckedAtOnce};
  std::atomic<std::uint64_t> started{0};
};

// One of the run's permits, held while it lives.
class FileCheckPermit {
 public:
  explicit FileCheckPermit(FileCheckRun& run) : permits_(run.permits) { permits_.acquire(); }
  ~FileCheckPermit() { permits_.release(); }
  FileCheckPermit(const FileCheckPermit&) = delete;
  FileCheckPermit& operator=(const FileCheckPermit&) = delete;

 private:
  std::counting_semaphore<>& permits_;
};

struct FileCheckResult {
  FileCheckStatus status = FileCheckStatus::unchanged;
  std::optional<std::string> signature;
  std::vector<std::string> removed_keys;
  std::string lookup_key;
  std::string remote_key;
};

// The blocking task of one key: waits for one of the run's permits, sends the
// key's progress message (its start position N as N / total × 50) at once,
// and runs check_file. A key with neither entry fails with
// "universe содержит только ключи листинга/манифеста".
Result<FileCheckResult> check_file_task(FileCheckRun& run, const std::string& lookup,
                                        const ListingEntry* listed, const ManifestEntry* manifest);

// The same for a caller that holds one of the run's permits already: the
// file check takes one for a whole group of keys, as a permit per key would
// cost more than the check of a key that `.gver` vouches for.
Result<FileCheckResult> check_file_with_permit(FileCheckRun& run, const std::string& lookup,
                                               const ListingEntry* listed,
                                               const ManifestEntry* manifest,
                                               const FileLook* looked = nullptr);

// The same without the result record, for a caller that has the key's names
// at hand and keeps only what asks for something: the status and signature,
// and the cached keys whose files are gone appended to `removed_keys`. A
// look at the key's file that cannot tell whether it is there fails with
// "Чтение {file}: {system text}".
Result<FileCheckOutcome> check_key(FileCheckRun& run, std::string_view lookup,
                                   const ListingEntry* listed, const ManifestEntry* manifest,
                                   const FileLook* looked, std::vector<std::string>& removed_keys);

}  // namespace tolm::files
