#pragma once
// The session bus connection that the process shares (GTK, the notification
// library): reached once, in the background, with a bound. Whatever asks for
// the shared connection meanwhile, on the event loop too, waits at most
// until then. A bus that has not answered by then, or that failed, is given
// up for the run, so that the program's own users of it stop asking.
#include <chrono>

namespace tolm::platform {

// Starts reaching it; once, before anything uses the bus. Without a session
// bus in the environment nothing is started.
void reach_session_bus(std::chrono::milliseconds limit);

// The bus did not answer within the bound, or its connection failed or was
// lost: asking for it again could wait without end.
bool session_bus_given_up();

}  // namespace tolm::platform
