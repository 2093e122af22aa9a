#include "platform/self_process.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/paths.hpp"
#include "platform/program_installer.hpp"

namespace tolm::platform {

namespace {

Result<std::filesystem::path> read_self_exe() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("/proc/self/exe: {}", base::system_error_text(error));
  // Once the file has been replaced the link names the old, unlinked file.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = path.string();
  if (text.ends_with(kDeleted) && !std::filesystem::exists(path, error)) {
    text.resize(text.size() - kDeleted.size());
    path = text;
  }
  return path;
}

}  // namespace

Result<std::filesystem::path> current_program_path() {
  static std::mutex mutex;
  static std::optional<std::filesystem::path> resolved;
  std::lock_guard lock(mutex);
  if (!resolved) {
    auto path = read_self_exe();
    if (!path) return path;
    resolved = std::move(*path);
  }
  return *resolved;
}

std::filesystem::path program_dir() {
  if (auto program = current_program_path()) return program->parent_path();
  std::error_code error;
  return std::filesystem::current_path(error);
}

Status restart_self(const std::vector<std::string>& args) {
  // /proc/self/exe still names the old file once an update replaced it: start
  // the program by the path it was started from.
  TOLM_TRY(program, current_program_path());
  return exec_program(*program, args);
}

}  // namespace tolm::platform
