#pragma once
// Sound files played through libcanberra, without waiting for their end.
#include <memory>

#include "platform/sound.hpp"

namespace tolm::platform {

std::shared_ptr<SoundPlayer> make_canberra_sound_player();

}  // namespace tolm::platform
