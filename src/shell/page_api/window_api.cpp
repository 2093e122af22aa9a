/*
 * Answers the page's window and webview commands by finding the target window (the call's "label"
 * argument, else the caller's own), reading its traits or a live query, and turning the result
 * into JSON. Logical desktop positions and sizes are multiplied by a scale factor and rounded, so
 * answers come in physical pixels. Errors from the lookup, the arguments or a platform query pass
 * through unchanged as the command's failure, and a change that has nothing to report answers
 * null. The two command lists bind each command name to its body, and every entry runs inline.
 */
#include "shell/page_api/window_api.hpp"

#include <cmath>

#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

// std::lround rounds halves away from zero: x=101 at scale 1.25 gives 126.25, answered as 126.
base::Json position_json(platform::Position position, double scale) {
  return {{"x", std::lround(position.x * scale)}, {"y", std::lround(position.y * scale)}};
}

base::Json size_json(platform::Size size, double scale) {
  return {{"width", std::lround(size.width * scale)}, {"height", std::lround(size.height * scale)}};
}

// The geometry and the work area are both scaled by the monitor's own factor, which is also
// reported unchanged.
base::Json monitor_json(const platform::Monitor& monitor) {
  const double scale = monitor.scale_factor;
  return {
      {"name", monitor.name},
      {"position", position_json(monitor.geometry.position, scale)},
      {"size", size_json(monitor.geometry.size, scale)},
      {"workArea",
       {{"position", position_json(monitor.work_area.position, scale)},
        {"size", size_json(monitor.work_area.size, scale)}}},
      {"scaleFactor", scale},
  };
}

// The test is half-open, so the left and top edges belong to a monitor but the right and bottom do
// not: with x 0 and width 1920, x=1919 matches and x=1920 does not. Two monitors sharing an edge
// never both match, and the first match in list order wins.
std::optional<platform::Monitor> monitor_at(const std::vector<platform::Monitor>& monitors,
                                            platform::Position point) {
  for (const auto& monitor : monitors) {
    const auto& area = monitor.geometry;
    if (point.x >= area.position.x && point.x < area.position.x + area.size.width &&
        point.y >= area.position.y && point.y < area.position.y + area.size.height) {
      return monitor;
    }
  }
  return std::nullopt;
}

namespace {

// The window a call asks about: `label` when given, else the caller's own.
Result<std::shared_ptr<platform::Window>> target_window(App& app, const CommandCall& call) {
  // A failure reading the argument ends the call here, before any window lookup.
  TOLM_TRY(label, call.args.optional_text("label"));
  const std::string wanted = label->value_or(call.label);
  auto window = app.desktop.window(wanted);
  // An unknown label fails with a message naming it, and the body is never run.
  if (!window) return fail("Окно {} не найдено", wanted);
  return window;
}

template <class F>
Answer with_window(App& app, const CommandCall& call, F f) {
  TOLM_TRY(window, target_window(app, call));
  // The Result keeps the shared_ptr alive while f runs; the double dereference hands f the Window
  // itself.
  return f(**window);
}

template <class F>
Answer with_traits(App& app, const CommandCall& call, F f) {
  return with_window(app, call, [&](platform::Window& window) -> Answer {
    // The traits are read once per call, so every field a body uses comes from the same snapshot.
    TOLM_TRY(traits, window.traits());
    return f(window, *traits);
  });
}

template <class T>
Answer json_of(const Result<T>& value) {
  // The error passes through as it is; the value must be convertible to base::Json.
  if (!value) return std::unexpected(value.error());
  return base::Json(*value);
}

Answer status_answer(const Status& status) {
  if (!status) return std::unexpected(status.error());
  // A change that succeeds has nothing to report, so it answers JSON null.
  return base::Json(nullptr);
}

// One body per boolean trait.
template <bool platform::WindowTraits::*member>
Answer trait_body(App& app, const CommandCall& call) {
  // Each instantiation reads one bool member of the traits through the member pointer; the table
  // makes one per trait.
  return with_traits(app, call, [](platform::Window&, const platform::WindowTraits& traits) {
    return Answer(base::Json(traits.*member));
  });
}

Answer title_body(App& app, const CommandCall& call) {
  return with_traits(app, call, [](platform::Window&, const platform::WindowTraits& traits) {
    return Answer(base::Json(traits.title));
  });
}

Answer scale_factor_body(App& app, const CommandCall& call) {
  return with_traits(app, call, [](platform::Window&, const platform::WindowTraits& traits) {
    return Answer(base::Json(traits.scale_factor));
  });
}

Answer theme_body(App& app, const CommandCall& call) {
  return with_traits(app, call, [](platform::Window&, const platform::WindowTraits& traits) {
    // A window with no theme set answers null rather than a string.
    return Answer(traits.theme ? base::Json(*traits.theme) : base::Json(nullptr));
  });
}

Answer is_minimized_body(App& app, const CommandCall& call) {
  // Minimised, visible and focused are queried live from the window, not taken from the traits
  // snapshot.
  return with_window(app, call, [](platform::Window& w) { return json_of(w.is_minimized()); });
}

Answer is_visible_body(App& app, const CommandCall& call) {
  return with_window(app, call, [](platform::Window& w) { return json_of(w.is_visible()); });
}

Answer is_focused_body(App& app, const CommandCall& call) {
  return with_window(app, call, [](platform::Window& w) { return json_of(w.is_focused()); });
}

Answer inner_position_body(App& app, const CommandCall& call) {
  return with_traits(app, call, [](platform::Window&, const platform::WindowTraits& traits) {
    // The inner position comes from the traits and is scaled by the traits' own scale factor.
    return Answer(position_json(traits.inner_position, traits.scale_factor));
  });
}

Answer outer_position_body(App& app, const CommandCall& call) {
  return with_traits(app, call, [](platform::Window& w, const platform::WindowTraits& traits) {
    // The outer position is a live query but is scaled with the traits' factor, so this body makes
    // two platform calls.
    auto position = w.outer_position();
    if (!position) return Answer(std::unexpected(position.error()));
    return Answer(position_json(*position, traits.scale_factor));
  });
}

Answer inner_size_body(App& app, const CommandCall& call) {
  return with_traits(app, call, [](platform::Window& w, const platform::WindowTraits& traits) {
    auto size = w.inner_size();
    if (!size) return Answer(std::unexpected(size.error()));
    return Answer(size_json(*size, traits.scale_factor));
  });
}

Answer outer_size_body(App& app, const CommandCall& call) {
  return with_traits(app, call, [](platform::Window& w, const platform::WindowTraits& traits) {
    auto size = w.outer_size();
    if (!size) return Answer(std::unexpected(size.error()));
    return Answer(size_json(*size, traits.scale_factor));
  });
}

Answer current_monitor_body(App& app, const CommandCall& call) {
  return with_window(app, call, [&app](platform::Window& w) -> Answer {
    TOLM_TRY(position, w.outer_position());
    TOLM_TRY(size, w.outer_size());
    TOLM_TRY(monitors, app.desktop.monitors());
    // The window counts as being on the monitor that holds the centre of its outer rectangle:
    // position (100,50) with size (800,600) gives (500,350).
    const platform::Position centre{position->x + size->width / 2, position->y + size->height / 2};
    if (auto found = monitor_at(*monitors, centre)) return monitor_json(*found);
    // A window off every screen belongs to the primary one.
    for (const auto& monitor : *monitors) {
      if (monitor.primary) return monitor_json(monitor);
    }
    // Null only when no monitor holds the centre and none is flagged primary, an empty list
    // included.
    return base::Json(nullptr);
  });
}

Answer primary_monitor_body(App& app, const CommandCall&) {
  TOLM_TRY(monitors, app.desktop.monitors());
  for (const auto& monitor : *monitors) {
    if (monitor.primary) return monitor_json(monitor);
  }
  // Null when no monitor is flagged primary, which includes an empty list.
  return base::Json(nullptr);
}

Answer available_monitors_body(App& app, const CommandCall&) {
  TOLM_TRY(monitors, app.desktop.monitors());
  base::Json list = base::Json::array();
  for (const auto& monitor : *monitors) list.push_back(monitor_json(monitor));
  return list;
}

// The point is in physical pixels; each monitor is tried at its own scale.
Answer monitor_from_point_body(App& app, const CommandCall& call) {
  TOLM_TRY(x, call.args.number("x"));
  TOLM_TRY(y, call.args.number("y"));
  TOLM_TRY(monitors, app.desktop.monitors());
  for (const auto& monitor : *monitors) {
    // A factor of zero or below is treated as 1, so the division cannot give infinity or flip the
    // sign.
    const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    // Example: x=3000 on a monitor at 1.5 gives 2000. std::floor rounds toward negative infinity,
    // so -1 at 1.5 gives -1 and not 0.
    const platform::Position logical{static_cast<int>(std::floor(*x / scale)),
                                     static_cast<int>(std::floor(*y / scale))};
    // Each monitor is tested alone with its own conversion; the first one in list order that holds
    // its converted point wins.
    if (monitor_at({monitor}, logical)) return monitor_json(monitor);
  }
  return base::Json(nullptr);
}

Answer cursor_position_body(App& app, const CommandCall&) {
  TOLM_TRY(cursor, app.desktop.cursor_position());
  // A failure listing the monitors is not fatal here: the cursor is then scaled by 1.
  auto monitors = app.desktop.monitors();
  double scale = 1.0;
  if (monitors) {
    // The cursor is treated as a logical point and scaled by the monitor under it; off every
    // monitor it stays at scale 1.
    if (auto found = monitor_at(*monitors, *cursor)) scale = found->scale_factor;
  }
  return position_json(*cursor, scale);
}

Answer all_windows_body(App& app, const CommandCall&) {
  // The labels are answered in the order the desktop returns them.
  return base::Json(app.desktop.window_labels());
}

// Names that only mobile systems give a window.
Answer mobile_only_body(App&, const CommandCall&) {
  // Every desktop window answers null.
  return base::Json(nullptr);
}

Answer toggle_maximize_body(App& app, const CommandCall& call) {
  return with_window(app, call,
                     [](platform::Window& w) { return status_answer(w.toggle_maximize()); });
}

Answer all_webviews_body(App& app, const CommandCall&) {
  base::Json list = base::Json::array();
  for (const auto& label : app.desktop.window_labels()) {
    // Each window counts as one webview whose label and window label are both the window's label.
    list.push_back({{"label", label}, {"windowLabel", label}});
  }
  return list;
}

// The web view fills its window.
Answer webview_position_body(App& app, const CommandCall& call) {
  // The answer is always (0,0), but an unknown label still fails through the window lookup.
  return with_window(app, call, [](platform::Window&) { return Answer(position_json({}, 1.0)); });
}

// The tools run code with the whole bridge of the window they belong to: a
// page opens only its own window's.
Answer toggle_devtools_body(App& app, const CommandCall& call) {
  TOLM_TRY(label, call.args.optional_text("label"));
  // The call is refused only when a label is given and differs from the caller's; naming its own
  // label or none passes.
  if (*label && **label != call.label) {
    return fail("Окно {} не может открыть инструменты разработчика окна {}", call.label, **label);
  }
  return with_window(app, call,
                     [](platform::Window& w) { return status_answer(w.toggle_devtools()); });
}

}  // namespace

std::vector<Command> window_module_commands() {
  using T = platform::WindowTraits;
  // activity_name and scene_identifier share the null body, and each is_* name backed by a trait
  // uses its own trait_body instantiation.
  return {
      {"plugin:window|activity_name", Runs::inline_, &mobile_only_body},
      {"plugin:window|available_monitors", Runs::inline_, &available_monitors_body},
      {"plugin:window|current_monitor", Runs::inline_, &current_monitor_body},
      {"plugin:window|cursor_position", Runs::inline_, &cursor_position_body},
      {"plugin:window|get_all_windows", Runs::inline_, &all_windows_body},
      {"plugin:window|inner_position", Runs::inline_, &inner_position_body},
      {"plugin:window|inner_size", Runs::inline_, &inner_size_body},
      {"plugin:window|internal_toggle_maximize", Runs::inline_, &toggle_maximize_body},
      {"plugin:window|is_always_on_top", Runs::inline_, &trait_body<&T::always_on_top>},
      {"plugin:window|is_closable", Runs::inline_, &trait_body<&T::closable>},
      {"plugin:window|is_decorated", Runs::inline_, &trait_body<&T::decorated>},
      {"plugin:window|is_enabled", Runs::inline_, &trait_body<&T::enabled>},
      {"plugin:window|is_focused", Runs::inline_, &is_focused_body},
      {"plugin:window|is_fullscreen", Runs::inline_, &trait_body<&T::fullscreen>},
      {"plugin:window|is_maximizable", Runs::inline_, &trait_body<&T::maximizable>},
      {"plugin:window|is_maximized", Runs::inline_, &trait_body<&T::maximized>},
      {"plugin:window|is_minimizable", Runs::inline_, &trait_body<&T::minimizable>},
      {"plugin:window|is_minimized", Runs::inline_, &is_minimized_body},
      {"plugin:window|is_resizable", Runs::inline_, &trait_body<&T::resizable>},
      {"plugin:window|is_visible", Runs::inline_, &is_visible_body},
      {"plugin:window|monitor_from_point", Runs::inline_, &monitor_from_point_body},
      {"plugin:window|outer_position", Runs::inline_, &outer_position_body},
      {"plugin:window|outer_size", Runs::inline_, &outer_size_body},
      {"plugin:window|primary_monitor", Runs::inline_, &primary_monitor_body},
      {"plugin:window|scale_factor", Runs::inline_, &scale_factor_body},
      {"plugin:window|scene_identifier", Runs::inline_, &mobile_only_body},
      {"plugin:window|theme", Runs::inline_, &theme_body},
      {"plugin:window|title", Runs::inline_, &title_body},
  };
}

// webview_size reuses inner_size_body, so a webview's size is its window's inner size in physical
// pixels.
std::vector<Command> webview_module_commands() {
  return {
      {"plugin:webview|get_all_webviews", Runs::inline_, &all_webviews_body},
      {"plugin:webview|internal_toggle_devtools", Runs::inline_, &toggle_devtools_body},
      {"plugin:webview|webview_position", Runs::inline_, &webview_position_body},
      {"plugin:webview|webview_size", Runs::inline_, &inner_size_body},
  };
}

}  // namespace tolm::shell
