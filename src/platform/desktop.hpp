#pragma once
// The desktop the shell runs on: labelled windows that each host one web view,
// the event loop and the way other threads reach it, the page-to-native
// command bridge, the packaged pages' URI scheme, and process exit. Headless:
// the GTK implementation lives in shell/gtk, a fake in tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/invoke_bridge.hpp"
#include "platform/tray.hpp"

namespace tolm::platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xff;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

enum class WindowEvent { close_requested, focused, unfocused, resized, moved, destroyed };

// What a window is, beyond what the shell's own operations ask. Positions and
// sizes are in the desktop's logical pixels; `scale_factor` gives the screen's.
struct WindowTraits {
  std::string title;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  bool closable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool enabled = true;
  double scale_factor = 1.0;
  Position inner_position;           // the client area's top left corner on the screen
  std::optional<std::string> theme;  // "light" or "dark"; none when unknown
};

struct Rect {
  Position position;
  Size size;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  Rect geometry;   // logical pixels
  Rect work_area;  // without panels
  double scale_factor = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// What happened to the page of a window, for state kept per document.
enum class PageChange { document_replaced, window_closed };

enum class PageLoad { started, finished };

// Who asked for a navigation or a new window, as far as the request tells
// (its referrer): the document the window shows (or one of its origin, a frame
// of the page's own), a document of another origin (a frame of another site,
// most often), or none named (the page's policy withholds the referrer, or the
// user or the program itself started it).
enum class Starter { shown_document, other_document, unnamed };

// A navigation or new window a page asked for.
struct PageRequest {
  std::string url;
  Starter starter = Starter::unnamed;
  bool by_user = false;  // a click or key press of the user started it
};

struct WindowSpec {
  std::string label;
  std::string url;  // an http(s) address, or a packaged page (packaged_page_url)
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool resizable = true;
  bool minimizable = true;
  bool visible = true;
  std::optional<Rgba> background;  // window and web view
  // Runs at the start of every document of the top-level frame, after the
  // bridge script. Empty: none.
  std::string init_script;
  // Whether pages get the command bridge global at all.
  bool bridge = true;
  // Attached at creation, run on the event-loop thread.
  std::function<void(PageLoad, const std::string& url)> on_page_load;
  // The top-level document could not be loaded (no connection, refused,
  // a name that does not resolve); `reason` is the web view's own text.
  std::function<void(const std::string& url, const std::string& reason)> on_load_failed;
  // A page asked for a new window (window.open, a link with a target); the
  // window is never created natively, the handler decides what happens instead.
  std::function<void(const PageRequest& request)> on_new_window;
  // Decides whether a navigation may load: true lets it. An http(s) address
  // is decided when the top-level document's answer arrives, so a frame's
  // navigation never reaches it; other addresses never get that far and are
  // decided when asked for, in any frame. Empty: everything loads.
  std::function<bool(const PageRequest& request)> on_navigation;
  // The web addresses the top-level document may load: those of `origin`
  // ("scheme://host[:port]") whose path is `path` or lies below it, with any
  // query, and with `same_site` those of every https origin of the origin's
  // site (its registrable domain and what lies below it) too. Any other web
  // address is refused before it is requested, at every load and every
  // redirect, and handed to on_navigation to decide what else happens (it
  // does not load whatever that answers), so no request for it leaves the
  // window. Frames are not limited. Unset: every address is requested and
  // decided on its answer.
  struct TopLevelScope {
    std::string origin;
    std::string path;  // without a trailing '/'; empty: every path
    bool same_site = false;
  };
  std::optional<TopLevelScope> top_level_scope;
  // The document's title changed (empty when it has none).
  std::function<void(const std::string& title)> on_title_changed;
};

// One window and its web view. Every operation may be called from any thread:
// it is carried to the event loop and waits for its answer. A window that was
// destroyed answers every operation with an error.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<Position> outer_position() = 0;
  virtual Result<Size> outer_size() = 0;
  virtual Result<Size> inner_size() = 0;
  virtual Status set_position(Position position) = 0;
  virtual Status set_inner_size(Size size) = 0;
  virtual Status set_title(std::string title) = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  // Destroys the window without asking its close handler.
  virtual Status destroy() = 0;

  virtual Status show_webview() = 0;
  virtual Status hide_webview() = 0;
  // Evaluates a script in the top-level document; its own result and
  // exceptions are not reported.
  virtual Status eval(std::string script) = 0;
  // The same, but only while the window still shows the document of that
  // count (InvokeMessage::document); dropped once another replaced it.
  virtual Status eval_in(std::uint64_t document, std::string script) = 0;
  virtual Status reload() = 0;
  virtual Status navigate(std::string url) = 0;
  virtual Result<std::string> url() = 0;
  // Waits until the page, on screen, has drawn a frame: a window shown
  // before that shows an empty web view. Fails when that takes longer than
  // `limit`, or the page cannot draw (its process ended). Not on the
  // event-loop thread, where it does not wait.
  virtual Status wait_page_drawn(std::chrono::milliseconds limit) = 0;

  // The web view's native controller: visibility as the compositor sees it,
  // suspension of a hidden view, and a nudge to re-lay itself out.
  virtual Status set_controller_visible(bool visible) = 0;
  virtual Status suspend() = 0;
  virtual Status resume() = 0;
  virtual Status notify_position_changed() = 0;

  virtual Result<WindowTraits> traits() = 0;
  // Maximises a window that is not maximised, restores one that is.
  virtual Status toggle_maximize() = 0;
  // Opens the web view's developer tools, or closes them when open.
  virtual Status toggle_devtools() = 0;
  // One of the web view's editing commands: "Copy", "Cut", "Paste",
  // "SelectAll", "Undo", "Redo".
  virtual Status execute_editing_command(std::string command) = 0;

  // Window events, on the event-loop thread. For close_requested, returning
  // true keeps the window open; with no handler it is destroyed.
  virtual void on_event(std::function<bool(WindowEvent)> handler) = 0;
  // The web content process ended abnormally; `kind` is the reason code and
  // `reason` the web view's own name for it.
  virtual void on_process_failed(
      std::function<void(int kind, const std::string& reason)> handler) = 0;
};

// One packaged file served under the packaged pages' scheme.
struct Asset {
  std::string content_type;
  std::string body;
};
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Fails when the label is taken or the window cannot be built.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;
  // The live window of that label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // The labels of the live windows, in byte order.
  virtual std::vector<std::string> window_labels() = 0;

  // The screens, the pointer, and a menu popped up over a window: at
  // `position` (logical pixels from the window's client area), or at the
  // pointer. `on_pick` gets the id of the item the user picks, on the
  // event-loop thread; a check item's mark is not changed by the menu.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<Position> cursor_position() = 0;
  virtual Status popup_menu(std::string_view label, std::vector<MenuItemSpec> items,
                            std::optional<Position> position,
                            std::function<void(const std::string& id)> on_pick) = 0;
  // The icon of every window that has none of its own.
  virtual Status set_default_window_icon(const Image& icon) = 0;

  virtual bool on_main_thread() const = 0;
  // Runs `f` on the event-loop thread and waits for it; runs it at once when
  // called there. Fails without running it once the event loop has ended.
  virtual Status run_on_main(std::function<void()> f) = 0;
  // Queues `f` for the event-loop thread; queued work runs in order.
  virtual void post(std::function<void()> f) = 0;

  // Set before run: every page call arrives here, on the event-loop thread.
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Set before run: serves the packaged pages.
  virtual void set_asset_provider(AssetProvider provider) = 0;
  // Set before run: scripts run at the start of every document of the
  // top-level frame of every window that has the bridge, after the bridge
  // and before the window's own init script, in this order.
  virtual void set_page_scripts(std::vector<std::string> scripts) = 0;
  // Set before run: told, on the event-loop thread, when a window starts
  // showing a new document and when it is gone.
  virtual void set_page_observer(
      std::function<void(const std::string& label, PageChange)> observer) = 0;

  // Opens a URI, or a local path, with the desktop's default handler. The
  // error is the system's text.
  virtual Status open_uri(const std::string& uri) = 0;
  virtual Status open_path(const std::filesystem::path& path) = 0;

  // Hands the keyboard focus away from this process's windows when one of
  // them holds it (done by the window manager on Linux: nothing to do there).
  virtual void yield_foreground() = 0;

  // Runs the event loop on the calling thread, which becomes the event-loop
  // thread. `on_ready` runs first, inside the loop; its error ends the run.
  // Returns the exit code given to exit().
  virtual Result<int> run(std::function<Status()> on_ready) = 0;
  // Ends the event loop; run() returns `code`.
  virtual void exit(int code) = 0;
  // Ends the event loop with code 0 and asks the caller of run() to start
  // the program again.
  virtual void restart() = 0;
  virtual bool restart_requested() const = 0;
};

// "tolm://localhost" followed by the path: the address of a packaged page.
std::string packaged_page_url(std::string_view path);

}  // namespace tolm::platform
