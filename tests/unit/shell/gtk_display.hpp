#pragma once
// Tests on a real display (Xvfb in the test run) skip themselves without one.
#include <gtk/gtk.h>

#include <cstdlib>

namespace tolm::test {

// GTK is set up once, on the first call.
inline bool have_display() {
  static const bool ready = [] {
    const char* display = std::getenv("DISPLAY");
    return display && *display && gtk_init_check(nullptr, nullptr);
  }();
  return ready;
}

}  // namespace tolm::test
