// A small X11 helper for the end-to-end tests and the start-up benchmark:
//   tolm-e2e-x11 screenshot FILE.png   saves the whole screen once something beyond
//                                      plain colour areas is on it (at most 30 s later)
//   tolm-e2e-x11 mapped ROLE           exit 0 when a window of that role is on screen
//   tolm-e2e-x11 wait ROLE             waits (up to 120 s) until a window of that role is
//                                      on screen and prints the time it was first seen, in
//                                      seconds of CLOCK_MONOTONIC; exit 1 on time-out
//   tolm-e2e-x11 close ROLE            asks a window of that role to close, as a title-bar
//                                      close button would (WM_DELETE_WINDOW)
//   tolm-e2e-x11 icon ROLE             exit 0 when a window of that role on screen carries a
//                                      32 × 32 icon (_NET_WM_ICON)
//   tolm-e2e-x11 keys ROLE KEY...      gives a window of that role the keyboard focus and
//                                      presses and releases each key (X key names: Tab, Return)
//   tolm-e2e-x11 close-watch ROLE      closes it as "close" does and prints what became of it:
//                                      "minimised" (it asked the window manager to iconify
//                                      it) or "hidden" (unmapped); exit 1 when neither came
//                                      within 60 s
//   tolm-e2e-x11 click ROLE            raises a window of that role and clicks the first
//                                      mouse button at its middle, as the user would
//   tolm-e2e-x11 iconic ROLE           exit 0 when a window of that role on screen asked to
//                                      start minimised (WM_HINTS): without a window manager
//                                      it stays on screen, and its hints tell
//   tolm-e2e-x11 colour ROLE           prints the colour at the middle of a window of that
//                                      role as the screen shows it now ("#rrggbb")
// Windows are found by their role, which the launcher sets to the window's label,
// or as "title:TEXT" by their title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string text_property(Display* display, Window window, const char* name) {
  Atom atom = XInternAtom(display, name, False);
  XTextProperty property{};
  if (!XGetTextProperty(display, window, &property, atom) || property.value == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(property.value), property.nitems);
  XFree(property.value);
  return text;
}

// Top-level windows of that role that are on screen, searched two levels
// deep (a window manager, if any, puts each in a frame). "title:TEXT" finds
// windows by their title instead, for the dialogs, which have no role.
std::vector<Window> find_viewable(Display* display, const std::string& role) {
  const bool by_title = role.starts_with("title:");
  const std::string wanted = by_title ? role.substr(6) : role;
  // The UTF-8 title: WM_NAME holds a title beyond Latin-1 in another encoding.
  const char* property = by_title ? "_NET_WM_NAME" : "WM_WINDOW_ROLE";
  std::vector<Window> found;
  std::vector<Window> level{DefaultRootWindow(display)};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : level) {
      Window root_return, parent_return;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) continue;
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        if (text_property(display, children[i], property) == wanted) {
          if (attributes.map_state == IsViewable) found.push_back(children[i]);
        } else {
          next.push_back(children[i]);
        }
      }
      if (children != nullptr) XFree(children);
    }
    level = std::move(next);
  }
  return found;
}

// A few distinct colours on a sparse grid: a page has painted, not just a
// window's background.
bool has_content(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<unsigned> colours;
  for (int y = 0; y < height; y += 4) {
    for (int x = 0; x < width; x += 4) {
      const guchar* p = pixels + y * stride + x * channels;
      const unsigned colour = (p[0] << 16) | (p[1] << 8) | p[2];
      if (std::find(colours.begin(), colours.end(), colour) == colours.end()) {
        colours.push_back(colour);
        if (colours.size() > 8) return true;
      }
    }
  }
  return false;
}

int screenshot(const char* file) {
  gdk_init(nullptr, nullptr);
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* pixbuf = nullptr;
  // Software rendering under a virtual X server can take seconds to paint.
  for (int attempt = 0; attempt < 120; ++attempt) {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    if (pixbuf == nullptr) return 1;
    if (has_content(pixbuf)) break;
    g_usleep(250 * 1000);
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file, "png", &error, nullptr);
  if (error != nullptr) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
  }
  g_object_unref(pixbuf);
  return saved ? 0 : 1;
}

// The first image of the window's icon property is 32 × 32 pixels.
bool has_standard_icon(Display* display, Window window) {
  Atom atom = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, atom, 0, 2, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  const bool standard = format == 32 && count == 2 && values[0] == 32 && values[1] == 32;
  XFree(data);
  return standard;
}

// A window that goes away while it is looked at is passed over.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

// One connection polled every millisecond: a process per look would cost
// more than the start it watches.
int wait_for(Display* display, const std::string& role) {
  XSetErrorHandler(&ignore_error);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!find_viewable(display, role).empty()) {
      std::printf("%ld.%09ld\n", static_cast<long>(now.tv_sec), now.tv_nsec);
      return 0;
    }
    if (now.tv_sec - start.tv_sec > 120) return 1;
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

void ask_to_close(Display* display, Window window) {
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(delete_window);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}

// A window minimises itself by asking the window manager, with a message to
// the root window that every client watching the root's children sees too.
int close_and_watch(Display* display, Window window) {
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSelectInput(display, window, StructureNotifyMask);
  ask_to_close(display, window);
  XSync(display, False);
  const Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == change_state &&
          event.xclient.window == window && event.xclient.data.l[0] == IconicState) {
        std::puts("minimised");
        return 0;
      }
      if (event.type == UnmapNotify && event.xunmap.window == window) {
        std::puts("hidden");
        return 0;
      }
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 60) return 1;
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

// Keys as a keyboard would type them, into the window given the focus.
int press_keys(Display* display, Window window, char** keys, int count) {
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  for (int i = 0; i < count; ++i) {
    const KeySym symbol = XStringToKeysym(keys[i]);
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (code == 0) return 2;
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
  }
  return 0;
}

// A click of the first button at the middle of the window, through the
// server's own input path: the page sees a user's click.
int click(Display* display, Window window) {
  XRaiseWindow(display, window);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return 2;
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2,
                        attributes.height / 2, &x, &y, &child);
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  return 0;
}

bool starts_iconic(Display* display, Window window) {
  XWMHints* hints = XGetWMHints(display, window);
  if (hints == nullptr) return false;
  const bool iconic = (hints->flags & StateHint) != 0 && hints->initial_state == IconicState;
  XFree(hints);
  return iconic;
}

int print_colour(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return 2;
  int x = 0;
  int y = 0;
  Window child = 0;
  const Window root = DefaultRootWindow(display);
  XTranslateCoordinates(display, window, root, attributes.width / 2, attributes.height / 2, &x, &y,
                        &child);
  XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 2;
  std::printf("#%06lx\n", XGetPixel(image, 0, 0) & 0xffffff);
  XDestroyImage(image);
  return 0;
}

int main(int argc, char** argv) {
  const bool keys = argc >= 4 && std::string(argv[1]) == "keys";
  if (argc != 3 && !keys) {
    std::fprintf(
        stderr,
        "usage: %s screenshot FILE | mapped ROLE | wait ROLE | close ROLE | close-watch ROLE | "
        "icon ROLE | click ROLE | iconic ROLE | colour ROLE | keys ROLE KEY...\n",
        argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "screenshot") return screenshot(argv[2]);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  if (command == "wait") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int code = wait_for(display, argv[2]);
    XCloseDisplay(display);
    return code;
  }
  const auto windows = find_viewable(display, argv[2]);
  int code = windows.empty() ? 1 : 0;
  if (command == "close") {
    for (Window window : windows) ask_to_close(display, window);
    XSync(display, False);
  } else if (command == "close-watch") {
    if (!windows.empty()) code = close_and_watch(display, windows.front());
  } else if (command == "icon") {
    code = std::any_of(windows.begin(), windows.end(),
                       [&](Window window) { return has_standard_icon(display, window); })
               ? 0
               : 1;
  } else if (keys) {
    if (!windows.empty()) code = press_keys(display, windows.front(), argv + 3, argc - 3);
  } else if (command == "click") {
    if (!windows.empty()) code = click(display, windows.front());
  } else if (command == "iconic") {
    code = std::any_of(windows.begin(), windows.end(),
                       [&](Window window) { return starts_iconic(display, window); })
               ? 0
               : 1;
  } else if (command == "colour") {
    if (!windows.empty()) code = print_colour(display, windows.front());
  } else if (command != "mapped") {
    code = 2;
  }
  XCloseDisplay(display);
  return code;
}
