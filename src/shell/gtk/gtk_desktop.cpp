#include "shell/gtk/gtk_desktop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text_escape.hpp"
#include "base/url.hpp"
#include "shell/gtk/gtk_popup_menu.hpp"
#include "shell/gtk/gtk_screen.hpp"
#include "shell/gtk/gtk_window_facts.hpp"

namespace tolm::platform {

namespace {

// The script world of the relay: page code never runs in it.
constexpr const char* kBridgeWorld = "tolm-bridge";
constexpr const char* kMessageHandler = "tolm";

struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GObjectUnref {
  void operator()(void* object) const noexcept {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Same scheme, host and port: the document that sent a call is still the one
// the web view shows.
bool same_origin(std::string_view a, std::string_view b) {
  const auto x = base::parse_url(a);
  const auto y = base::parse_url(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

// A text matched literally by a content rule's regular expression.
std::string rule_literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(".?*+^$|()[]{}\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Content rules that refuse every top-level web document outside the scope
// before it is requested (a refused load fails with a policy error); frames
// are left alone.
std::string top_level_rules(const WindowSpec::TopLevelScope& scope) {
  const auto trigger = [](std::string filter) {
    return base::Json{{"url-filter", std::move(filter)},
                      {"resource-type", base::Json::array({"document"})},
                      {"load-context", base::Json::array({"top-frame"})}};
  };
  base::Json rules = base::Json::array();
  rules.push_back({{"trigger", trigger("^https?:")}, {"action", {{"type", "block"}}}});
  const std::string within = "^" + rule_literal(scope.origin + scope.path);
  for (const char* end : {"$", "/", "\\?"}) {
    rules.push_back(
        {{"trigger", trigger(within + end)}, {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return base::dump_json(rules);
}

// Compiled rules are kept in the user's cache, one set per window label.
WebKitUserContentFilterStore* filter_store() {
  static WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(
      (base::xdg_cache_home() / base::kAppIdentifier / "content-filters").c_str());
  return store;
}

GdkRGBA to_gdk(Rgba colour) {
  return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
}

class GtkDesktop;

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkDesktop& desktop, std::string label)
      : desktop_(desktop), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Status build(const WindowSpec& spec, const GtkDesktopOptions& options);

  Result<bool> is_visible() override {
    return query<bool>([this] { return gtk_widget_get_visible(window_) != FALSE; });
  }
  Result<bool> is_minimized() override {
    return query<bool>([this] { return minimized_; });
  }
  Result<bool> is_focused() override {
    return query<bool>([this] { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; });
  }
  Result<Position> outer_position() override {
    return query<Position>([this] {
      Position position;
      gtk_window_get_position(GTK_WINDOW(window_), &position.x, &position.y);
      return position;
    });
  }
  Result<Size> outer_size() override {
    return query<Size>([this] {
      GdkWindow* gdk = gtk_widget_get_window(window_);
      if (gdk != nullptr && gtk_widget_get_realized(window_)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return Size{frame.width, frame.height};
      }
      Size size;
      gtk_window_get_size(GTK_WINDOW(window_), &size.width, &size.height);
      return size;
    });
  }
  Result<Size> inner_size() override {
    return query<Size>([this] {
      Size size;
      gtk_window_get_size(GTK_WINDOW(window_), &size.width, &size.height);
      return size;
    });
  }
  Status set_position(Position position) override {
    return act([this, position] { gtk_window_move(GTK_WINDOW(window_), position.x, position.y); });
  }
  Status set_inner_size(Size size) override {
    if (size.width <= 0 || size.height <= 0) return fail("недопустимый размер окна");
    return act([this, size] { gtk_window_resize(GTK_WINDOW(window_), size.width, size.height); });
  }
  Status set_title(std::string title) override {
    return act([this, title] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
  }
  Status show() override {
    return act([this] { gtk_widget_show(window_); });
  }
  Status hide() override {
    return act([this] { gtk_widget_hide(window_); });
  }
  Status focus() override {
    return act([this] { gtk_window_present(GTK_WINDOW(window_)); });
  }
  Status minimize() override {
    return act([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  Status unminimize() override {
    return act([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
  }
  Status destroy() override {
    return act([this] { gtk_widget_destroy(window_); });
  }
  Status show_webview() override {
    return act([this] { gtk_widget_show(GTK_WIDGET(view_)); });
  }
  Status hide_webview() override {
    return act([this] { gtk_widget_hide(GTK_WIDGET(view_)); });
  }
  Status eval(std::string script) override {
    return act([this, script = std::move(script)] { eval_now(script); });
  }
  Status reload() override {
    return act([this] { webkit_web_view_reload(view_); });
  }
  Status navigate(std::string url) override {
    return act([this, url = std::move(url)] { webkit_web_view_load_uri(view_, url.c_str()); });
  }
  Result<std::string> url() override {
    return query<std::string>([this] {
      const char* uri = webkit_web_view_get_uri(view_);
      return std::string(uri != nullptr ? uri : "");
    });
  }
  // The web view widget is what the compositor shows; a hidden one is
  // throttled by WebKit (no frames, slowed timers), which is all a
  // suspension gives here.
  Status set_controller_visible(bool visible) override {
    return act([this, visible] { gtk_widget_set_visible(GTK_WIDGET(view_), visible); });
  }
  Status suspend() override {
    return act([] {});
  }
  Status resume() override {
    return act([] {});
  }
  Status notify_position_changed() override {
    return act([this] { gtk_widget_queue_resize(GTK_WIDGET(view_)); });
  }
  Result<WindowTraits> traits() override {
    return query<WindowTraits>(
        [this] { return read_window_traits(GTK_WINDOW(window_), minimizable_); });
  }
  Status toggle_maximize() override {
    return act([this] { toggle_window_maximize(GTK_WINDOW(window_)); });
  }
  Status toggle_devtools() override {
    return act([this] { toggle_web_inspector(view_); });
  }
  Status execute_editing_command(std::string command) override {
    bool known = true;
    auto done = act([this, &known, &command] { known = run_editing_command(view_, command); });
    if (done && !known) return fail("неизвестная команда правки: {}", command);
    return done;
  }

  void on_event(std::function<bool(WindowEvent)> handler) override {
    std::lock_guard lock(handlers_mutex_);
    event_handler_ = std::move(handler);
  }
  void on_process_failed(std::function<void(int)> handler) override {
    std::lock_guard lock(handlers_mutex_);
    failure_handler_ = std::move(handler);
  }

  // Event-loop thread only.
  void eval_now(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  bool alive() const { return window_ != nullptr; }
  GtkWidget* widget() const { return window_; }

 private:
  template <class T, class F>
  Result<T> query(F f);
  template <class F>
  Status act(F f);

  bool emit(WindowEvent event) {
    std::function<bool(WindowEvent)> handler;
    {
      std::lock_guard lock(handlers_mutex_);
      handler = event_handler_;
    }
    return handler ? handler(event) : false;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // Returning TRUE keeps the window.
    return static_cast<GtkWebWindow*>(self)->emit(WindowEvent::close_requested) ? TRUE : FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWebWindow*>(self)->emit(WindowEvent::focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWebWindow*>(self)->emit(WindowEvent::unfocused);
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      // Minimising and restoring change the window's size as the shell sees it.
      self->emit(WindowEvent::resized);
    }
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const Size size{event->width, event->height};
    const Position position{event->x, event->y};
    if (size != self->last_size_) {
      self->last_size_ = size;
      self->emit(WindowEvent::resized);
    }
    if (position != self->last_position_) {
      self->last_position_ = position;
      self->emit(WindowEvent::moved);
    }
    return FALSE;
  }
  static void on_realize(GtkWidget* widget, gpointer) {
    // With GDK_FUNC_ALL set, the functions named beside it are the ones taken away.
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
      gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MINIMIZE));
    }
  }
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) self->page_changed(PageChange::document_replaced);
    if (!self->on_page_load_) return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri != nullptr ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) self->on_page_load_(PageLoad::started, url);
    if (event == WEBKIT_LOAD_FINISHED) self->on_page_load_(PageLoad::finished, url);
  }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (self->on_new_window_ && uri != nullptr) self->on_new_window_(uri);
    // No native window is ever made for a page.
    return nullptr;
  }
  // Web addresses wait for the answer, where the top-level document can be
  // told from a frame; other schemes never get an answer and are decided now.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (!self->on_navigation_) return FALSE;
    WebKitURIRequest* request = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      request = webkit_navigation_action_get_request(action);
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      request = webkit_response_policy_decision_get_request(response);
    } else {
      return FALSE;
    }
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) return FALSE;
    const auto url = base::parse_url(uri);
    const bool web = url && (url->scheme == "http" || url->scheme == "https");
    if (web != (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)) return FALSE;
    if (self->on_navigation_(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A top-level document the scope's rules refused never left the window;
  // it is decided now, and no error page replaces the page that stays.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (!self->scoped_ || !self->on_navigation_ || uri == nullptr || error == nullptr) return FALSE;
    // An answer refused in on_decide_policy was decided there already.
    if (error->domain != WEBKIT_POLICY_ERROR ||
        error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
      return FALSE;
    }
    return self->on_navigation_(uri) ? FALSE : TRUE;
  }
  // The first page is loaded once the scope's rules are in place.
  static void on_rules_ready(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::weak_ptr<GtkWebWindow>> owner(
        static_cast<std::weak_ptr<GtkWebWindow>*>(data));
    GError* raw = nullptr;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
        WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &raw);
    const GErrorPtr error(raw);
    const auto self = owner->lock();
    if (self && self->view_ != nullptr) {
      if (filter != nullptr) {
        webkit_user_content_manager_add_filter(self->content_.get(), filter);
      } else {
        // The answer's check in on_decide_policy still keeps the window.
        base::log_warn("window {}: правила навигации не собраны: {}", self->label_,
                       error ? error->message : "?");
      }
      webkit_web_view_load_uri(self->view_, self->first_url_.c_str());
    }
    if (filter != nullptr) webkit_user_content_filter_unref(filter);
  }
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const char* title = webkit_web_view_get_title(view);
    if (self->on_title_changed_) self->on_title_changed_(title != nullptr ? title : "");
  }
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    std::function<void(int)> handler;
    {
      std::lock_guard lock(self->handlers_mutex_);
      handler = self->failure_handler_;
    }
    if (handler) handler(static_cast<int>(reason));
  }
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data);
  void page_changed(PageChange change);

  GtkDesktop& desktop_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  bool minimized_ = false;
  bool minimizable_ = true;
  Size last_size_;
  Position last_position_;
  std::function<void(PageLoad, const std::string&)> on_page_load_;
  std::function<void(const std::string&)> on_new_window_;
  std::function<bool(const std::string&)> on_navigation_;
  bool scoped_ = false;    // top-level documents are limited by content rules
  std::string first_url_;  // loaded once those rules are in place
  std::function<void(const std::string&)> on_title_changed_;
  std::mutex handlers_mutex_;
  std::function<bool(WindowEvent)> event_handler_;
  std::function<void(int)> failure_handler_;
};

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(GtkDesktopOptions options)
      : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}
  ~GtkDesktop() override {
    GtkDesktop* self = this;
    packaged_owner().compare_exchange_strong(self, nullptr);
  }

  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override {
    Result<std::shared_ptr<Window>> result = fail("цикл событий завершён");
    auto ran = run_on_main([&] {
      if (windows_.contains(spec.label)) {
        result = fail("окно с меткой {} уже существует", spec.label);
        return;
      }
      auto window = std::make_shared<GtkWebWindow>(*this, spec.label);
      if (auto built = window->build(spec, options_); !built) {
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
      if (it == windows_.end() || !it->second->alive()) return;
      result = popup_menu_over(it->second->widget(), items, position, std::move(on_pick));
    });
    if (!ran) return ran;
    return result;
  }

  Status set_default_window_icon(const Image& icon) override {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return fail("неверное изображение значка");
    }
    return run_on_main([&] {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
          bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(pixbuf.get());
    });
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  Status run_on_main(std::function<void()> f) override {
    if (on_main_thread()) {
      f();
      return {};
    }
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    enqueue(
        [f = std::move(f), done] {
          f();
          done->set_value(true);
        },
        [done] { done->set_value(false); });
    if (!future.get()) return fail("цикл событий завершён");
    return {};
  }

  void post(std::function<void()> f) override { enqueue(std::move(f), {}); }

  void set_invoke_handler(InvokeHandler handler) override { invoke_handler_ = std::move(handler); }
  void set_asset_provider(AssetProvider provider) override { assets_ = std::move(provider); }
  void set_page_scripts(std::vector<std::string> scripts) override {
    page_scripts_ = std::move(scripts);
  }
  void set_page_observer(std::function<void(const std::string&, PageChange)> observer) override {
    page_observer_ = std::move(observer);
  }

  Status open_uri(const std::string& uri) override {
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
      const GErrorPtr error(raw);
      return fail(error ? error->message : "неизвестная ошибка");
    }
    return {};
  }

  Status open_path(const std::filesystem::path& path) override {
    const GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    const GCharPtr uri(g_file_get_uri(file.get()));
    return open_uri(uri.get());
  }

  // X11 has no taskbar window to hand the focus to; the window manager gives
  // it to the next window when ours is hidden or minimised.
  void yield_foreground() override {}

  Result<int> run(std::function<Status()> on_ready) override {
    if (!gtk_init_check(nullptr, nullptr)) return fail("не удалось открыть дисплей");
    register_packaged_scheme();
    loop_ = g_main_loop_new(nullptr, FALSE);
    on_ready_ = std::move(on_ready);
    // Set-up runs before the loop handles anything else.
    g_idle_add_full(G_PRIORITY_HIGH, &GtkDesktop::ready_callback, this, nullptr);
    if (!quit_requested_) g_main_loop_run(loop_);
    stop_queue();
    // Windows end with the run, so that nothing of theirs outlives it.
    std::vector<std::shared_ptr<GtkWebWindow>> left;
    for (const auto& [label, window] : windows_) left.push_back(window);
    for (const auto& window : left) (void)window->destroy();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (setup_error_) return fail(*setup_error_);
    return exit_code_.load();
  }

  void exit(int code) override {
    exit_code_ = code;
    quit_requested_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void restart() override {
    restart_ = true;
    exit(0);
  }

  bool restart_requested() const override { return restart_; }

  // Event-loop thread only.
  void forget(const std::string& label) { windows_.erase(label); }
  const InvokeHandler& invoke_handler() const { return invoke_handler_; }
  const std::vector<std::string>& page_scripts() const { return page_scripts_; }
  const std::function<void(const std::string&, PageChange)>& page_observer() const {
    return page_observer_;
  }

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> abandon;
  };

  void enqueue(std::function<void()> run, std::function<void()> abandon) {
    {
      std::lock_guard lock(queue_mutex_);
      if (!stopped_) {
        queue_.push_back({std::move(run), std::move(abandon)});
        if (!drain_scheduled_) {
          drain_scheduled_ = true;
          if (drain_source_ != nullptr) g_source_unref(drain_source_);
          drain_source_ = g_idle_source_new();
          g_source_set_callback(drain_source_, &GtkDesktop::drain_callback, this, nullptr);
          g_source_attach(drain_source_, nullptr);
        }
        return;
      }
    }
    if (abandon) abandon();
  }

  // One job at a time, so that a job that runs a nested loop (a modal
  // dialog) lets the jobs behind it run in their order.
  static gboolean drain_callback(gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    for (;;) {
      Job job;
      {
        std::lock_guard lock(self->queue_mutex_);
        if (self->queue_.empty()) {
          self->drain_scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        job = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      job.run();
    }
  }

  void stop_queue() {
    std::deque<Job> left;
    {
      std::lock_guard lock(queue_mutex_);
      stopped_ = true;
      left.swap(queue_);
      // A drain still queued must not run into a desktop that is gone.
      if (drain_source_ != nullptr) {
        g_source_destroy(drain_source_);
        g_source_unref(drain_source_);
        drain_source_ = nullptr;
      }
      drain_scheduled_ = false;
    }
    for (auto& job : left) {
      if (job.abandon) job.abandon();
    }
  }

  static gboolean ready_callback(gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (auto ready = self->on_ready_(); !ready) {
      self->setup_error_ = ready.error();
      self->exit(1);
    }
    return G_SOURCE_REMOVE;
  }

  // A web context takes a scheme once per process; the handler serves
  // whichever desktop runs now.
  void register_packaged_scheme() {
    packaged_owner().store(this);
    static const bool registered = [] {
      WebKitWebContext* context = webkit_web_context_get_default();
      const std::string scheme(kPackagedScheme);
      webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkDesktop::serve_packaged,
                                             nullptr, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
      return true;
    }();
    (void)registered;
  }

  static std::atomic<GtkDesktop*>& packaged_owner() {
    static std::atomic<GtkDesktop*> owner{nullptr};
    return owner;
  }

  static void serve_packaged(WebKitURISchemeRequest* request, gpointer) {
    GtkDesktop* self = packaged_owner().load();
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    if (self != nullptr && self->assets_ && path != nullptr) asset = self->assets_(path);
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found",
                                  path != nullptr ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     asset->content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  GtkDesktopOptions options_;
  std::thread::id main_thread_;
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

  std::mutex queue_mutex_;
  std::deque<Job> queue_;
  bool drain_scheduled_ = false;
  GSource* drain_source_ = nullptr;  // guarded by queue_mutex_
  bool stopped_ = false;             // guarded by queue_mutex_
};

template <class T, class F>
Result<T> GtkWebWindow::query(F f) {
  Result<T> result = fail("окно {} закрыто", label_);
  auto ran = desktop_.run_on_main([&] {
    if (alive()) result = f();
  });
  if (!ran) return std::unexpected(ran.error());
  return result;
}

template <class F>
Status GtkWebWindow::act(F f) {
  Status result = fail("окно {} закрыто", label_);
  auto ran = desktop_.run_on_main([&] {
    if (!alive()) return;
    f();
    result = {};
  });
  if (!ran) return std::unexpected(ran.error());
  return result;
}

Status GtkWebWindow::build(const WindowSpec& spec, const GtkDesktopOptions& options) {
  on_page_load_ = spec.on_page_load;
  on_new_window_ = spec.on_new_window;
  on_navigation_ = spec.on_navigation;
  on_title_changed_ = spec.on_title_changed;
  minimizable_ = spec.minimizable;
  content_.reset(webkit_user_content_manager_new());
  WebKitUserContentManager* content = content_.get();
  if (spec.bridge) {
    g_signal_connect(content, "script-message-received::tolm",
                     G_CALLBACK(&GtkWebWindow::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(
            content, kMessageHandler, kBridgeWorld)) {
      return fail("не удалось подключить мост команд");
    }
    WebKitUserScript* bridge =
        webkit_user_script_new(options.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        options.relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
    // The window's label for the page scripts, then the scripts themselves.
    std::vector<std::string> scripts{fmt::format(
        "Object.defineProperty(window,'__TOLM_WINDOW__',{{value:Object.freeze({{label:{}}})}});",
        base::script_literal(base::Json(spec.label)))};
    for (const auto& text : desktop_.page_scripts()) scripts.push_back(text);
    for (const auto& text : scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
  }
  if (!spec.init_script.empty()) {
    WebKitUserScript* init =
        webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) return fail("не удалось создать окно {}", spec.label);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, spec.title.c_str());
  // The label as the window's role, so that tools and tests can tell the windows apart.
  gtk_window_set_role(window, spec.label.c_str());
  gtk_window_set_default_size(window, spec.inner_size.width, spec.inner_size.height);
  gtk_window_set_resizable(window, spec.resizable ? TRUE : FALSE);
  if (spec.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = spec.min_inner_size->width;
    hints.min_height = spec.min_inner_size->height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.background) {
    const Rgba c = *spec.background;
    const std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}",
                                        c.r, c.g, c.b, c.a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  if (!spec.minimizable) g_signal_connect(window_, "realize", G_CALLBACK(&on_realize), nullptr);

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  if (spec.background) {
    const GdkRGBA colour = to_gdk(*spec.background);
    webkit_web_view_set_background_color(view_, &colour);
  }
  // window.open reaches the "create" handler (which refuses every native
  // window) instead of being dropped silently without a user gesture.
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&on_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&on_configure), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&on_destroy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(&on_create), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(&on_title), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&on_terminated), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&on_load_failed), this);

  if (spec.top_level_scope && spec.on_navigation) {
    scoped_ = true;
    first_url_ = spec.url;
    const std::string rules = top_level_rules(*spec.top_level_scope);
    GBytes* bytes = g_bytes_new(rules.data(), rules.size());
    const std::string identifier = "window-" + spec.label;
    webkit_user_content_filter_store_save(
        filter_store(), identifier.c_str(), bytes, nullptr, &GtkWebWindow::on_rules_ready,
        std::make_unique<std::weak_ptr<GtkWebWindow>>(weak_from_this()).release());
    g_bytes_unref(bytes);
  } else {
    webkit_web_view_load_uri(view_, spec.url.c_str());
  }
  if (spec.visible) {
    gtk_widget_show(window_);
    // The map request goes out now, not when the loop next flushes the
    // display after the rest of the start-up: the window is on screen sooner.
    gdk_display_flush(gtk_widget_get_display(window_));
  }
  return {};
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // Keeps the object alive until this handler ends.
  const auto keep = self->shared_from_this();
  self->emit(WindowEvent::destroyed);
  self->page_changed(PageChange::window_closed);
  if (self->content_) g_signal_handlers_disconnect_by_data(self->content_.get(), self);
  if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->content_.reset();
  self->desktop_.forget(self->label_);
}

void GtkWebWindow::page_changed(PageChange change) {
  if (const auto& observer = desktop_.page_observer()) observer(label_, change);
}

void GtkWebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                     gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const auto& handler = self->desktop_.invoke_handler();
  if (!handler || self->view_ == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  const GCharPtr text(jsc_value_to_string(value));
  auto message = parse_invoke_message(text.get());
  // Only the relay posts here, always in this form.
  if (!message) return;
  message->window_label = self->label_;
  const char* shown = webkit_web_view_get_uri(self->view_);
  // A call that crossed a navigation belongs to a document no longer shown.
  if (shown == nullptr || !same_origin(message->page_url, shown)) message->top_level = false;
  std::weak_ptr<GtkWebWindow> weak = self->shared_from_this();
  GtkDesktop& desktop = self->desktop_;
  auto responder = make_script_responder(message->call_id, [weak, &desktop](std::string script) {
    desktop.post([weak, script = std::move(script)] {
      if (auto window = weak.lock()) window->eval_now(script);
    });
  });
  handler(InvokeCall{std::move(*message), std::move(responder)});
}

}  // namespace

std::unique_ptr<Desktop> make_gtk_desktop(GtkDesktopOptions options) {
  return std::make_unique<GtkDesktop>(std::move(options));
}

}  // namespace tolm::platform
