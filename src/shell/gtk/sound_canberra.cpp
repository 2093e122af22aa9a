/*
 * Plays sound files through a libcanberra context that is created on the first play and destroyed
 * with the player. Every sound uses the same id, so stop cancels whatever is playing. A mutex
 * keeps play and stop from using the context at the same time.
 */
#include "shell/gtk/sound_canberra.hpp"

#include <canberra.h>

#include <mutex>

namespace tolm::platform {

namespace {

// One id for every sound of ours, so that stop() cancels whatever plays.
constexpr std::uint32_t kSoundId = 1;

class CanberraSoundPlayer final : public SoundPlayer {
 public:
  ~CanberraSoundPlayer() override {
    if (context_) ca_context_destroy(context_);
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    if (context_) (void)ca_context_cancel(context_, kSoundId);
  }

  Status play(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    if (!context_) {
      // A failed create leaves the context null, so the next play tries again.
      if (const int error = ca_context_create(&context_); error != CA_SUCCESS) {
        context_ = nullptr;
        return fail(ca_strerror(error));
      }
      (void)ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Tolm Project",
                                    CA_PROP_APPLICATION_ID, "ru.tolm.project", nullptr);
    }
    // Caching is turned off for the file, and the call returns without waiting for the sound to
    // end.
    const int error = ca_context_play(context_, kSoundId, CA_PROP_MEDIA_FILENAME, file.c_str(),
                                      CA_PROP_CANBERRA_CACHE_CONTROL, "never", nullptr);
    if (error != CA_SUCCESS) return fail(ca_strerror(error));
    return {};
  }

 private:
  std::mutex mutex_;
  ca_context* context_ = nullptr;
};

}  // namespace

std::shared_ptr<SoundPlayer> make_canberra_sound_player() {
  return std::make_shared<CanberraSoundPlayer>();
}

}  // namespace tolm::platform
