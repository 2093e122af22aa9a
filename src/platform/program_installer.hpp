#pragma once
// Replacing the program's own file with a new build and starting it again.
// A new build is written beside the file it replaces and renamed over it, so
// the program file is at every moment either the old build or the new one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::platform {

// A new program file being written beside `target`. Until commit() it lives
// under a hidden temporary name in the same folder and is removed when the
// object goes away.
class ProgramStaging {
 public:
  // Errors: "{path}: {system text}".
  static Result<ProgramStaging> create(const std::filesystem::path& target);

  ProgramStaging(ProgramStaging&&) noexcept;
  ProgramStaging& operator=(ProgramStaging&&) noexcept;
  ~ProgramStaging();

  Status write(std::string_view bytes);
  std::uint64_t size() const;
  const std::filesystem::path& staged_path() const;

  // Gives the new file the permission bits of the target (0755 when there is
  // none), flushes it to disk, renames it over the target and flushes the
  // folder. After a failure the target is unchanged.
  Status commit();

 private:
  struct State;
  explicit ProgramStaging(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Runs `program` in place of this process with `args` (args[0] included).
// Returns only on failure, with "{program}: {system text}".
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tolm::platform
