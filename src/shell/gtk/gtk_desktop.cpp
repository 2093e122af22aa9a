/*
 * Implements the Desktop interface on GTK and WebKit, touching window state only on the thread
 * that constructed the object, which is taken as the event-loop thread. Calls from other threads
 * go through run_on_main, which hands a closure to a GtkMainQueue and waits for it, or through
 * post, which does not wait. run initialises GTK, schedules the on_ready set-up ahead of other
 * events, runs the loop until exit, then stops the queue and destroys the remaining windows.
 * Windows reach back through the GtkWindowHost side for the invoke handler, for page changes and
 * to remove themselves from the map.
 */
#include "shell/gtk/gtk_desktop.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <thread>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_dialogs.hpp"
#include "shell/gtk/gtk_main_queue.hpp"
#include "shell/gtk/gtk_popup_menu.hpp"
#include "shell/gtk/gtk_screen.hpp"
#include "shell/gtk/gtk_web_context.hpp"
#include "shell/gtk/gtk_web_window.hpp"

namespace tolm::platform {

namespace {

class GtkDesktop final : public Desktop, private GtkWindowHost {
 public:
  explicit GtkDesktop(GtkDesktopOptions options)
      : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}
  // Undoes serve_packaged_pages, which was given the address of assets_.
  ~GtkDesktop() override { stop_serving_packaged_pages(&assets_); }

  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override {
    // Starts as the loop-ended failure and is replaced only by the step on the main thread; a
    // duplicate label leaves the existing window in place.
    Result<std::shared_ptr<Window>> result = fail("цикл событий завершён");
    auto ran = run_on_main([&] {
      if (windows_.contains(spec.label)) {
        result = fail("окно с меткой {} уже существует", spec.label);
        return;
      }
      GtkWindowHost& host = *this;
      auto window = std::make_shared<GtkWebWindow>(host, spec.label);
      // The window enters the map only after build succeeds, so a failed build leaves no entry
      // behind.
      if (auto built = window->build(spec, options_, page_scripts_); !built) {
        result = std::unexpected(built.error());
        return;
      }
      windows_[spec.label] = window;
      result = std::shared_ptr<Window>(window);
    });
    if (!ran) return std::unexpected(ran.error());
    return result;
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    std::shared_ptr<Window> found;
    (void)run_on_main([&] {
      const auto it = windows_.find(std::string(label));
      if (it != windows_.end()) found = it->second;
    });
    return found;
  }

  std::vector<std::string> window_labels() override {
    std::vector<std::string> labels;
    (void)run_on_main([&] {
      for (const auto& [label, window] : windows_) labels.push_back(label);
    });
    return labels;
  }

  Result<std::vector<Monitor>> monitors() override {
    Result<std::vector<Monitor>> result = fail("цикл событий завершён");
    if (auto ran = run_on_main([&] { result = read_monitors(); }); !ran) {
      return std::unexpected(ran.error());
    }
    return result;
  }

  Result<Position> cursor_position() override {
    Result<Position> result = fail("цикл событий завершён");
    if (auto ran = run_on_main([&] { result = read_cursor_position(); }); !ran) {
      return std::unexpected(ran.error());
    }
    return result;
  }

  Status popup_menu(std::string_view label, std::vector<MenuItemSpec> items,
                    std::optional<Position> position,
                    std::function<void(const std::string& id)> on_pick) override {
    Status result = fail("окно {} не найдено", label);
    auto ran = run_on_main([&] {
      const auto it = windows_.find(label);
      // A window that is still in the map but no longer alive is treated like a missing one.
      if (it == windows_.end() || !it->second->alive()) return;
      result = popup_menu_over(it->second->widget(), items, position, on_pick);
    });
    if (!ran) return ran;
    return result;
  }

  Status set_default_window_icon(const Image& icon) override {
    // The buffer must hold exactly four bytes per pixel, for example 1024 for a 16×16 icon; the
    // product is taken in size_t so that large sizes do not overflow int.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return fail("неверное изображение значка");
    }
    return run_on_main([&] {
      g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      // 8-bit RGB with alpha, each row icon.width * 4 bytes with no padding, which matches the
      // size checked above.
      g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(
          bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
      gtk_window_set_default_icon(pixbuf);
    });
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  Status run_on_main(std::function<void()> f) override {
    // Running f directly here avoids waiting on a queue that only this same thread could drain.
    if (on_main_thread()) {
      f();
      return {};
    }
    // A false from the queue means the loop has stopped and f never ran.
    if (!queue_.run_and_wait(std::move(f))) return fail("цикл событий завершён");
    return {};
  }

  void post(std::function<void()> f) override { queue_.enqueue(std::move(f), {}); }

  void set_invoke_handler(InvokeHandler handler) override { invoke_handler_ = std::move(handler); }
  void set_asset_provider(AssetProvider provider) override { assets_ = std::move(provider); }
  void set_page_scripts(std::vector<std::string> scripts) override {
    page_scripts_ = std::move(scripts);
  }
  void set_page_observer(std::function<void(const std::string&, PageChange)> observer) override {
    page_observer_ = std::move(observer);
  }

  Status open_uri(const std::string& uri) override {
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return fail(error ? error->message : "неизвестная ошибка");
    }
    return {};
  }

  Status open_path(const std::filesystem::path& path) override {
    // A local path becomes a file URI and is opened with the system's default handler for it.
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree gchar* uri = g_file_get_uri(file);
    return open_uri(uri);
  }

  // X11 has no taskbar window to hand the focus to; the window manager gives
  // it to the next window when ours is hidden or minimised.
  void yield_foreground() override {}

  Result<int> run(std::function<Status()> on_ready) override {
    // Without a display the run fails before any window, page serving or loop exists.
    if (!gtk_init_check(nullptr, nullptr)) return fail("не удалось открыть дисплей");
    allow_modal_dialogs();
    serve_packaged_pages(&assets_);
    loop_ = g_main_loop_new(nullptr, FALSE);
    on_ready_ = std::move(on_ready);
    // Set-up runs before the loop handles anything else.
    g_idle_add_full(G_PRIORITY_HIGH, &GtkDesktop::ready_callback, this, nullptr);
    // exit may have been called before the loop existed; the loop is then skipped and the shutdown
    // below still runs.
    if (!quit_requested_) g_main_loop_run(loop_);
    queue_.stop();
    // Windows end with the run, so that nothing of theirs outlives it.
    std::vector<std::shared_ptr<GtkWebWindow>> left;
    left.reserve(windows_.size());
    for (const auto& [label, window] : windows_) left.push_back(window);
    for (const auto& window : left) (void)window->destroy();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    // A set-up failure takes precedence over any exit code.
    if (setup_error_) return fail(*setup_error_);
    return exit_code_.load();
  }

  void exit(int code) override {
    exit_code_ = code;
    // quit_requested_ covers the case where run has not yet entered the loop.
    quit_requested_ = true;
    // A dialog open now runs a loop nested in this one, which would hold the
    // end until someone answered it.
    end_modal_dialogs();
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void restart() override {
    // The flag is set before exit, so a reader of restart_requested after run returns sees it.
    restart_ = true;
    exit(0);
  }

  bool restart_requested() const override { return restart_; }

 private:
  // What the windows ask of their desktop, on the event-loop thread.
  Desktop& desktop() override { return *this; }
  const InvokeHandler& invoke_handler() const override { return invoke_handler_; }
  void page_changed(const std::string& label, PageChange change) override {
    if (page_observer_) page_observer_(label, change);
  }
  void forget(const std::string& label) override { windows_.erase(label); }

  // Runs once as the first idle source; a failing set-up is recorded and ends the loop with code
  // 1, and G_SOURCE_REMOVE keeps it from running again.
  static gboolean ready_callback(gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (auto ready = self->on_ready_(); !ready) {
      self->setup_error_ = ready.error();
      self->exit(1);
    }
    return G_SOURCE_REMOVE;
  }

  GtkDesktopOptions options_;
  // Taken from the constructing thread, so the desktop must be created on the thread that later
  // calls run.
  std::thread::id main_thread_;
  // std::less<> lets popup_menu find a string_view label without building a string.
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows_;  // main thread
  InvokeHandler invoke_handler_;
  AssetProvider assets_;
  std::vector<std::string> page_scripts_;
  std::function<void(const std::string&, PageChange)> page_observer_;
  GMainLoop* loop_ = nullptr;
  std::function<Status()> on_ready_;
  std::optional<std::string> setup_error_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> restart_{false};
  GtkMainQueue queue_;
};

}  // namespace

std::unique_ptr<Desktop> make_gtk_desktop(GtkDesktopOptions options) {
  return std::make_unique<GtkDesktop>(std::move(options));
}

}  // namespace tolm::platform
