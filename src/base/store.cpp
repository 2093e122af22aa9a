/*
 * Loads the JSON store, falling back to an empty object when the file is missing or unparsable,
 * and keeps the content in memory behind one mutex for get, has, set and remove. Changes reach
 * disk only through save(), which takes a second mutex so that snapshots are dumped and written
 * one at a time.
 */
#include "base/store.hpp"

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

namespace tolm::base {

namespace fs = std::filesystem;

Store::Store(fs::path path, Json content) : path_(std::move(path)), content_(std::move(content)) {}

Result<std::shared_ptr<Store>> Store::open(const fs::path& path) {
  std::error_code error;
  // Any error is left in `error` unchecked, so a folder that cannot be made does not fail the
  // open.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  Json content = Json::object();
  // An error from exists() reads as false, so the store then opens empty.
  if (fs::exists(path, error)) {
    TOLM_TRY(text, read_file(path));
    // With exceptions off, bad text yields a discarded value, which is not an object and takes the
    // corrupt branch.
    Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      content = std::move(parsed);
    } else {
      // One torn or hand-broken file must not keep the program from starting.
      fs::path aside = path;
      aside += ".corrupt";
      fs::rename(path, aside, error);
      log_error("store: файл {} повреждён, перемещён в {}{}", path.string(), aside.string(),
                error ? fmt::format(" (не удалось: {})", error.message()) : "");
    }
  }
  // Plain new because the constructor is private and make_shared cannot reach it.
  return std::shared_ptr<Store>(new Store(path, std::move(content)));
}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  return *it;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return content_.contains(key);
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  content_[key] = std::move(value);
}

bool Store::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return content_.erase(key) > 0;
}

Status Store::save() {
  std::lock_guard save_lock(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing. The
    // content lock covers only the dump, so readers and writers are not held during the disk
    // write.
    text = content_.dump(2, ' ', false, Json::error_handler_t::replace);
  }
  // The store holds the sealed identity key: private to the user.
  return write_file_atomic(path_, text, 0600);
}

}  // namespace tolm::base
