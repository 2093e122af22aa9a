/*
 * Hands out one function-local recursive mutex, created on first call, as a held lock.
 */
#include "files/work_dir_lock.hpp"

namespace tolm::files {

std::unique_lock<std::recursive_mutex> lock_work_dir() {
  static std::recursive_mutex mutex;
  return std::unique_lock<std::recursive_mutex>(mutex);
}

}  // namespace tolm::files
