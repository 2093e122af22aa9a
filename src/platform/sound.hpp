#pragma once
// Plays short sound files without waiting for them.
#include <filesystem>

#include "base/result.hpp"

namespace tolm::platform {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Stops whatever this process is playing.
  virtual void stop() = 0;
  // Starts the file and returns; no default sound when it cannot be played.
  virtual Status play(const std::filesystem::path& file) = 0;
};

}  // namespace tolm::platform
