/*
 * Stages a replacement for a program file under a hidden temporary name in the target's folder and
 * swaps it in with rename, so the target path holds either the old file or the complete new one.
 * create makes the temporary file, write appends to it and counts the bytes, and commit copies the
 * target's mode, syncs, closes, renames, then syncs the folder. A staging destroyed before a
 * successful commit deletes its temporary file. exec_program replaces the current process image.
 */
#include "platform/program_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/paths.hpp"
#include "base/unique_fd.hpp"

namespace tolm::platform {

namespace {

std::unexpected<std::string> path_error(const std::filesystem::path& path, int error) {
  return fail("{}: {}", path.string(), base::system_error_text(error));
}

}  // namespace

// Held through a unique_ptr, so a moved staging keeps the same file and cleanup happens once.
struct ProgramStaging::State {
  std::filesystem::path target;
  std::filesystem::path temp;
  base::UniqueFd fd;
  std::uint64_t size = 0;
  bool committed = false;

  // The descriptor is closed first; the temporary file is removed unless the rename succeeded.
  ~State() {
    fd.reset();
    if (!committed) ::unlink(temp.c_str());
  }
};

// The special members are defaulted here, where State is complete, as unique_ptr's deleter
// requires.
ProgramStaging::ProgramStaging(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramStaging::ProgramStaging(ProgramStaging&&) noexcept = default;
ProgramStaging& ProgramStaging::operator=(ProgramStaging&&) noexcept = default;
ProgramStaging::~ProgramStaging() = default;

Result<ProgramStaging> ProgramStaging::create(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Example: target "bin/tolm" gives "bin/.tolm.update-XXXXXX", and mkostemp fills in the X's; the
  // same folder keeps the rename within one file system.
  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return path_error(temp, errno);
  auto state = std::make_unique<State>();
  state->target = target;
  state->temp = temp;
  state->fd = std::move(fd);
  return ProgramStaging(std::move(state));
}

Status ProgramStaging::write(std::string_view bytes) {
  // On failure the byte count is not advanced.
  if (!base::write_all(state_->fd.get(), bytes.data(), bytes.size())) {
    return path_error(state_->temp, errno);
  }
  state_->size += bytes.size();
  return {};
}

std::uint64_t ProgramStaging::size() const {
  return state_->size;
}

const std::filesystem::path& ProgramStaging::staged_path() const {
  return state_->temp;
}

Status ProgramStaging::commit() {
  // A new target gets 0755; any stat error other than ENOENT aborts the commit.
  mode_t mode = 0755;
  struct stat info {};
  if (::stat(state_->target.c_str(), &info) == 0) {
    // Keeps the permission bits plus the setuid, setgid and sticky bits, and drops the file-type
    // bits.
    mode = info.st_mode & 07777;
  } else if (errno != ENOENT) {
    return path_error(state_->target, errno);
  }
  if (::fchmod(state_->fd.get(), mode) != 0) return path_error(state_->temp, errno);
  // The data reaches disk before the name points at it.
  if (::fsync(state_->fd.get()) != 0) return path_error(state_->temp, errno);
  if (const int error = state_->fd.close(); error != 0) return path_error(state_->temp, error);
  if (::rename(state_->temp.c_str(), state_->target.c_str()) != 0) {
    return path_error(state_->target, errno);
  }
  // From here on, the destructor no longer unlinks; a failed rename leaves the flag false, so the
  // temporary file is removed.
  state_->committed = true;
  std::filesystem::path folder = state_->target.parent_path();
  if (folder.empty()) folder = ".";
  const base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the rename durable; failure here is ignored.
  if (dir) ::fsync(dir.get());
  return {};
}

// Returns only if execv fails; args[0] becomes the new program's argv[0].
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return path_error(program, errno);
}

}  // namespace tolm::platform
