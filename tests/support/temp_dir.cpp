/*
 * `TempDir` makes a unique folder with `mkdtemp` and deletes it with everything inside on
 * destruction, first giving the owner full rights on every entry. `write_file` and `read_file`
 * move whole files in binary mode and report failures as GoogleTest failures instead of returning
 * errors. `ScopedEnv` records whether a variable existed and its old value, then sets or unsets
 * it, and its destructor puts back exactly that state.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace tolm::test {

TempDir::TempDir() {
  // `mkdtemp` overwrites the trailing X's inside this buffer, so afterwards `pattern` holds the
  // name of the folder it made.
  std::string pattern = (std::filesystem::temp_directory_path() / "tolm-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  // A failure marks the test as failed but does not throw, so the object is still built and its
  // destructor still runs.
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // `remove_all` needs write and search rights on a folder to delete what it contains.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Inside a void helper, `ASSERT` returns only from `write_file`; the calling test carries on.
  ASSERT_TRUE(out) << "cannot create " << path;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // `EXPECT` is used here because `ASSERT` cannot be used in a function that returns a value; an
  // unopened stream yields an empty string.
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied into `old_` before `setenv`/`unsetenv` can invalidate the pointer that
  // `getenv` returned.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tolm::test
