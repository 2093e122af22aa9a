/*
 * Reads the default display's monitors into Monitor entries (name, full geometry, work area,
 * integer scale factor, primary flag) and the default seat's pointer position. Each fails when
 * there is no display, and the cursor read also fails when no pointer is found.
 */
#include "shell/gtk/gtk_screen.hpp"

#include <gtk/gtk.h>

#include <fmt/format.h>

namespace tolm::platform {

namespace {

Rect rect_of(const GdkRectangle& r) {
  return Rect{{r.x, r.y}, {r.width, r.height}};
}

// The maker and model as the screen reports them, or its place in the list.
std::string name_of(GdkMonitor* monitor, int index) {
  const char* maker = gdk_monitor_get_manufacturer(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  std::string name;
  if (maker != nullptr && *maker != '\0') name = maker;
  // For example, maker "ACME" and model "X1" give "ACME X1"; a model alone gives "X1"; neither
  // gives "monitor-2" for index 2.
  if (model != nullptr && *model != '\0') name += (name.empty() ? "" : " ") + std::string(model);
  return name.empty() ? fmt::format("monitor-{}", index) : name;
}

}  // namespace

Result<std::vector<Monitor>> read_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("нет дисплея");
  std::vector<Monitor> monitors;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    // A skipped monitor does not shift the indices, so names and the primary fallback follow the
    // display's own numbering.
    if (monitor == nullptr) continue;
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    Monitor entry;
    entry.name = name_of(monitor, i);
    entry.geometry = rect_of(geometry);
    entry.work_area = rect_of(work);
    entry.scale_factor = gdk_monitor_get_scale_factor(monitor);
    // Without a primary one set (a bare X server), the first counts as primary.
    entry.primary = primary != nullptr ? monitor == primary : i == 0;
    monitors.push_back(std::move(entry));
  }
  return monitors;
}

Result<Position> read_cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return fail("нет указателя");
  Position position;
  // The null screen argument means only the coordinates are wanted.
  gdk_device_get_position(pointer, nullptr, &position.x, &position.y);
  return position;
}

}  // namespace tolm::platform
