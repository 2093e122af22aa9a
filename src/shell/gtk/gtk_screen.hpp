#pragma once
// The screens of the default display and where the pointer is. Event-loop
// thread only, GTK initialised.
#include <vector>

#include "platform/desktop.hpp"

namespace tolm::platform {

Result<std::vector<Monitor>> read_monitors();
Result<Position> read_cursor_position();

}  // namespace tolm::platform
