#pragma once
// The key-value store file ("launcher.json"): JSON values under text keys,
// saved whole through a temporary file and a rename.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tolm::base {

class Store {
 public:
  // A missing file opens empty. A file that does not parse as a JSON object is
  // moved aside to "<name>.corrupt" with an ERROR line and the store opens
  // empty, so one bad write can never keep the program from starting. A file
  // that cannot be read at all fails the open.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path);

  std::optional<Json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  void set(const std::string& key, Json value);
  // True when the key was present.
  bool remove(const std::string& key);

  // Writes the current content. Saves are serialised and each writes a copy
  // taken after the previous save finished, so the newest content lands last.
  Status save();

  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, Json content);

  std::filesystem::path path_;
  mutable std::mutex mutex_;  // guards content_
  Json content_;
  std::mutex save_mutex_;  // one writer of the file at a time
};

}  // namespace tolm::base
