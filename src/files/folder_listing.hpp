#pragma once
// The files and the folders lying directly in a folder, in the order in which
// the file system lists them; and the look at many files of one tree that
// reads each of their folders once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tolm::files {

// Every file directly inside `folder`, none of its sub-folders' content.
// Entries that cannot be read while listing are left out. Error:
// "Чтение {folder}: {system text}".
Result<std::vector<std::filesystem::path>> list_folder_files(const std::filesystem::path& folder);

// Every folder directly inside `folder`; same rules and error.
Result<std::vector<std::filesystem::path>> list_subfolders(const std::filesystem::path& folder);

// What one look at a file found: whether it is a regular file (links
// followed) and its length; or, in `error`, the errno value of a look that
// could not tell (anything but "not there").
// Its members lie widest first: a check holds one per listed file, twice.
struct FileLook {
  std::uint64_t length = 0;
  int error = 0;
  bool regular = false;
  // False for a regular file whose length was not asked for (TreeLook).
  bool length_known = true;
};

// What a folder's listing showed of a file's side file (the file's name with
// a suffix appended).
enum class SideFile : std::uint8_t { absent, present, regular };

// Looks at many files of one tree a folder at a time, as a walk of the tree
// does: each folder is opened once, relative to the root (itself opened
// once), and its entries are read; a file is looked at only when its folder
// lists it, by its name relative to the folder, and its side files are known
// from the same listing. No call is made for a file that is not there. A
// path that is not a safe relative name is found nowhere. Only a folder that
// is not there holds nothing: one that cannot be read (a folder that may be
// searched but not listed, no descriptor left) has each of its files and
// side files looked at by name, and a file that cannot be looked at either
// keeps the error in its look (a side file is then taken as present).
class TreeLook {
 public:
  // `paths`: the files below `root`, '/' between their parts; they must
  // outlive the look. `side_suffixes`: the side files to note. Without
  // `lengths`, a file its folder lists as a regular file is taken for one
  // without a look at it, its length unknown: for a reader that opens each
  // file anyway.
  TreeLook(const std::filesystem::path& root, std::vector<std::string_view> paths,
           std::vector<std::string_view> side_suffixes = {}, bool lengths = true);

  // Folders to look in, numbered from 0; look_in may run for different
  // folders at once.
  std::size_t folders() const { return folder_starts_.size() - 1; }
  void look_in(std::size_t folder);
  // The positions in `paths` of the files of a folder.
  std::span<const std::uint32_t> files_in(std::size_t folder) const;

  // By the position in `paths`, once its folder has been looked in.
  const FileLook& look(std::size_t path) const { return looks_[path]; }
  // Every look, by the position in `paths`, once every folder has been looked
  // in: taken out, so the look has none left.
  std::vector<FileLook> take_looks() { return std::move(looks_); }
  SideFile side_file(std::size_t path, std::size_t suffix = 0) const {
    return sides_[path * suffixes_.size() + suffix];
  }

 private:
  // The last part of a path: where it starts is all that is kept of it.
  std::string_view name(std::size_t path) const { return paths_[path].substr(name_starts_[path]); }
  // The position of the file of a folder with this name, or none.
  const std::uint32_t* find(std::size_t folder, std::string_view name) const;
  // Each file of a folder and its side files, looked at by name.
  void look_at_each(std::size_t folder);

  std::filesystem::path root_path_;
  base::UniqueFd root_;
  int root_error_ = 0;  // why the root could not be opened
  std::vector<std::string_view> paths_;
  std::vector<std::string_view> suffixes_;
  std::vector<std::uint32_t> name_starts_;  // where the last part of each path starts
  std::vector<std::string_view> folder_names_;
  // The files of folder i are members_[folder_starts_[i] … folder_starts_[i + 1]),
  // sorted by name.
  std::vector<std::uint32_t> members_;
  std::vector<std::size_t> folder_starts_;
  std::vector<FileLook> looks_;
  std::vector<SideFile> sides_;
  bool lengths_;
};

}  // namespace tolm::files
