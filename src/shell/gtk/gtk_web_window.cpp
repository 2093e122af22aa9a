#include "shell/gtk/gtk_web_window.hpp"

#include <atomic>
#include <future>
#include <ranges>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/url.hpp"
#include "shell/gtk/gtk_context_menu.hpp"
#include "shell/gtk/gtk_invoke_bridge.hpp"
#include "shell/gtk/gtk_web_context.hpp"
#include "shell/gtk/gtk_window_facts.hpp"

namespace tolm::platform {

namespace {

GdkRGBA to_gdk(Rgba colour) {
  return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
}

// How near the document that starts a load is to its target, as the fetch
// metadata ranks it.
enum class Nearness { same_origin, same_site, cross_site };

Nearness nearness(const base::Url& from, const base::Url& to) {
  if (from.scheme != to.scheme) return Nearness::cross_site;
  if (from.host == to.host && from.port == to.port) return Nearness::same_origin;
  return site_of(from.host) == site_of(to.host) ? Nearness::same_site : Nearness::cross_site;
}

// WebKit names no frame that starts a top-level load; what the request
// carries does. True when the document shown did not start it: the referrer
// names another origin, or, without one, the initiator is nearer the target,
// or farther from it, than the document shown is (a frame of another site
// sending the window to this site, or to its own).
bool started_by_another_document(WebKitURIRequest* request, const std::string& shown_url) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return false;
  const auto shown = base::parse_url(shown_url);
  const auto target = base::parse_url(uri);
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!shown || !target || headers == nullptr) return false;
  if (const char* referrer = soup_message_headers_get_one(headers, "Referer")) {
    const auto from = base::parse_url(referrer);
    if (from) return nearness(*from, *shown) != Nearness::same_origin;
  }
  const char* site = soup_message_headers_get_one(headers, "Sec-Fetch-Site");
  // No header, or "none": the user or the program itself.
  if (site == nullptr) return false;
  const std::string_view said = site;
  const Nearness expected = nearness(*shown, *target);
  if (said == "same-origin") return expected != Nearness::same_origin;
  if (said == "same-site") return expected != Nearness::same_site;
  if (said == "cross-site") return expected != Nearness::cross_site;
  return false;
}

// Who the request names as its starter: its referrer's origin against the
// document shown.
Starter starter_of(WebKitURIRequest* request, const std::string& shown_url) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referrer =
      headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  if (referrer == nullptr) return Starter::unnamed;
  const auto from = base::url_origin(referrer);
  const auto shown = base::url_origin(shown_url);
  return from && shown && *from == *shown ? Starter::shown_document : Starter::other_document;
}

bool is_web(std::string_view uri) {
  const auto url = base::parse_url(uri);
  return url && (url->scheme == "http" || url->scheme == "https");
}

}  // namespace

struct GtkWebWindow::Signals {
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
  static void on_destroy(GtkWidget*, gpointer data) {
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
    self->host_.forget(self->label_);
  }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri != nullptr ? uri : "";
    if (event == WEBKIT_LOAD_COMMITTED) {
      self->shown_url_ = url;
      self->page_changed(PageChange::document_replaced);
    }
    if (!self->on_page_load_) return;
    if (event == WEBKIT_LOAD_STARTED) self->on_page_load_(PageLoad::started, url);
    if (event == WEBKIT_LOAD_FINISHED) self->on_page_load_(PageLoad::finished, url);
  }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (self->on_new_window_ && uri != nullptr) {
      self->on_new_window_(PageRequest{uri, starter_of(request, self->shown_url_),
                                       webkit_navigation_action_is_user_gesture(action) != FALSE});
    }
    // No native window is ever made for a page.
    return nullptr;
  }
  // Web addresses wait for the answer, where the top-level document can be
  // told from a frame; other schemes never get an answer and are decided now.
  // Who asked for each web address is noted as it is asked for (in any
  // frame: WebKit does not say which), for the answer or the refusal.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri == nullptr) return FALSE;
      const PageRequest asked{uri, starter_of(request, self->shown_url_),
                              webkit_navigation_action_is_user_gesture(action) != FALSE};
      if (is_web(uri)) {
        self->note(asked, webkit_navigation_action_is_redirect(action) != FALSE);
        return FALSE;
      }
      return self->on_navigation_ && !self->on_navigation_(asked) ? ignore(decision) : FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (refuse_foreign_start(self, decision)) return TRUE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!self->on_navigation_ ||
        !webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      return FALSE;
    }
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr || !is_web(uri)) return FALSE;
    if (self->scope_) {
      // Outside the scope (its rules missing, or passed by): never shown.
      if (within_scope(*self->scope_, uri)) return FALSE;
      (void)self->on_navigation_(self->refused_at(uri).value_or(PageRequest{uri}));
      return ignore(decision);
    }
    return self->on_navigation_(self->asked_for(uri)) ? FALSE : ignore(decision);
  }
  static gboolean ignore(WebKitPolicyDecision* decision) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A document of another origin (a frame inside the page, most often) may not
  // replace the page, whatever the destination: it would bring there a page of
  // its choosing, and so the bridge, without the user.
  static bool refuse_foreign_start(GtkWebWindow* self, WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    if (request == nullptr || !started_by_another_document(request, self->shown_url_)) {
      return false;
    }
    base::log_warn("окно {}: переход на {} начат документом другого источника, отклонён",
                   self->label_, webkit_uri_request_get_uri(request));
    webkit_policy_decision_ignore(decision);
    return true;
  }
  // A top-level document the scope's rules refused never left the window;
  // it is decided now, and no error page replaces the page that stays.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // A navigation that replaced this one, or that a rule decided, is no
    // failure of the page.
    if (self->on_load_failed_ && error != nullptr && error->domain != WEBKIT_POLICY_ERROR &&
        !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
      self->on_load_failed_(uri != nullptr ? uri : "", error->message);
    }
    if (!self->scope_ || !self->on_navigation_ || uri == nullptr || error == nullptr) return FALSE;
    // Refused by the scope's rules: a policy error (an answer refused in
    // on_decide_policy was decided there already), or, at a redirect, a
    // cancel of an address outside the scope.
    const bool refused =
        error->domain == WEBKIT_POLICY_ERROR
            ? error->code != WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE
            : g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
                  is_web(uri) && !within_scope(*self->scope_, uri);
    if (!refused) return FALSE;
    const auto target = self->refused_at(uri);
    if (!target) return FALSE;
    (void)self->on_navigation_(*target);
    return TRUE;
  }
  // The first page is loaded once the scope's rules are in place.
  static void on_rules_ready(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::weak_ptr<GtkWebWindow>> owner(
        static_cast<std::weak_ptr<GtkWebWindow>*>(data));
    g_autoptr(GError) error = nullptr;
    WebKitUserContentFilter* filter = finish_top_level_rules(source, result, &error);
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
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer) {
    return keep_editing_items(menu, webkit_hit_test_result_context_is_editable(hit)) ? TRUE : FALSE;
  }
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const char* title = webkit_web_view_get_title(view);
    if (self->on_title_changed_) self->on_title_changed_(title != nullptr ? title : "");
  }
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    std::function<void(int, const std::string&)> handler;
    {
      std::lock_guard lock(self->handlers_mutex_);
      handler = self->failure_handler_;
    }
    // WebKit's own name of the reason ("WEBKIT_WEB_PROCESS_CRASHED").
    g_autoptr(GEnumClass) reasons =
        static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_WEB_PROCESS_TERMINATION_REASON));
    const GEnumValue* named = g_enum_get_value(reasons, reason);
    if (handler) handler(static_cast<int>(reason), named != nullptr ? named->value_name : "");
  }
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    const auto& handler = self->host_.invoke_handler();
    if (!handler || self->view_ == nullptr) return;
    auto message = read_bridge_message(result, self->view_, self->label_, self->pieces_);
    if (!message) return;
    std::weak_ptr<GtkWebWindow> weak = self->shared_from_this();
    Desktop& desktop = self->host_.desktop();
    // Answers and channel messages of a call whose document was replaced
    // meanwhile are dropped, whatever the next document is.
    const std::uint64_t document = self->document_;
    message->document = document;
    auto responder =
        make_script_responder(message->call_id, [weak, &desktop, document](std::string script) {
          desktop.post([weak, document, script = std::move(script)] {
            const auto window = weak.lock();
            if (window && window->document_ == document) window->eval_now(script);
          });
        });
    if (!message->refusal.empty()) {
      responder->reject(message->refusal);
      return;
    }
    handler(InvokeCall{std::move(*message), std::move(responder)});
  }
};

Status GtkWebWindow::build(const WindowSpec& spec, const GtkDesktopOptions& options,
                           const std::vector<std::string>& page_scripts) {
  keep_handlers(spec);
  TOLM_CHECK(fill_content(spec, options, page_scripts));
  TOLM_CHECK(make_window(spec));
  make_web_view(spec);
  connect_signals();
  load_first_page(spec);
  if (spec.visible) show_at_once();
  return {};
}

void GtkWebWindow::keep_handlers(const WindowSpec& spec) {
  on_page_load_ = spec.on_page_load;
  on_load_failed_ = spec.on_load_failed;
  on_new_window_ = spec.on_new_window;
  on_navigation_ = spec.on_navigation;
  on_title_changed_ = spec.on_title_changed;
  minimizable_ = spec.minimizable;
}

// The scripts every top-level document starts with: the bridge and the page
// scripts when the window has the bridge, then the window's own.
Status GtkWebWindow::fill_content(const WindowSpec& spec, const GtkDesktopOptions& options,
                                  const std::vector<std::string>& page_scripts) {
  content_.reset(webkit_user_content_manager_new());
  if (spec.bridge) {
    TOLM_CHECK(install_bridge(content_.get(), options, spec.label, page_scripts,
                              &Signals::on_script_message, this));
  }
  if (!spec.init_script.empty()) add_document_start_script(content_.get(), spec.init_script);
  return {};
}

Status GtkWebWindow::make_window(const WindowSpec& spec) {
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
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  if (!spec.minimizable) {
    g_signal_connect(window_, "realize", G_CALLBACK(&Signals::on_realize), nullptr);
  }
  return {};
}

void GtkWebWindow::make_web_view(const WindowSpec& spec) {
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_.get(), nullptr));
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
}

void GtkWebWindow::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Signals::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&Signals::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&Signals::on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&Signals::on_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&Signals::on_configure), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Signals::on_destroy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Signals::on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Signals::on_create), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Signals::on_decide_policy), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(&Signals::on_title), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Signals::on_terminated), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&Signals::on_load_failed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&Signals::on_context_menu), nullptr);
}

// A window limited to a scope loads its first page once the scope's rules
// are compiled; any other loads it now.
void GtkWebWindow::load_first_page(const WindowSpec& spec) {
  if (spec.top_level_scope && spec.on_navigation) {
    scope_ = spec.top_level_scope;
    first_url_ = spec.url;
    save_top_level_rules(spec.label, *spec.top_level_scope, &Signals::on_rules_ready,
                         std::make_unique<std::weak_ptr<GtkWebWindow>>(weak_from_this()).release());
  } else {
    webkit_web_view_load_uri(view_, spec.url.c_str());
  }
}

void GtkWebWindow::show_at_once() {
  gtk_widget_show(window_);
  // The map request goes out now, not when the loop next flushes the
  // display after the rest of the start-up: the window is on screen sooner.
  gdk_display_flush(gtk_widget_get_display(window_));
}

template <class T, class F>
Result<T> GtkWebWindow::query(F f) {
  Result<T> result = fail("окно {} закрыто", label_);
  auto ran = host_.desktop().run_on_main([&] {
    if (alive()) result = f();
  });
  if (!ran) return std::unexpected(ran.error());
  return result;
}

template <class F>
Status GtkWebWindow::act(F f) {
  Status result = fail("окно {} закрыто", label_);
  auto ran = host_.desktop().run_on_main([&] {
    if (!alive()) return;
    f();
    result = {};
  });
  if (!ran) return std::unexpected(ran.error());
  return result;
}

Result<bool> GtkWebWindow::is_visible() {
  return query<bool>([this] { return gtk_widget_get_visible(window_) != FALSE; });
}

Result<bool> GtkWebWindow::is_minimized() {
  return query<bool>([this] { return minimized_; });
}

Result<bool> GtkWebWindow::is_focused() {
  return query<bool>([this] { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; });
}

Result<Position> GtkWebWindow::outer_position() {
  return query<Position>([this] {
    Position position;
    gtk_window_get_position(GTK_WINDOW(window_), &position.x, &position.y);
    return position;
  });
}

Result<Size> GtkWebWindow::outer_size() {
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

Result<Size> GtkWebWindow::inner_size() {
  return query<Size>([this] {
    Size size;
    gtk_window_get_size(GTK_WINDOW(window_), &size.width, &size.height);
    return size;
  });
}

Status GtkWebWindow::set_position(Position position) {
  return act([this, position] { gtk_window_move(GTK_WINDOW(window_), position.x, position.y); });
}

Status GtkWebWindow::set_inner_size(Size size) {
  if (size.width <= 0 || size.height <= 0) return fail("недопустимый размер окна");
  return act([this, size] { gtk_window_resize(GTK_WINDOW(window_), size.width, size.height); });
}

Status GtkWebWindow::set_title(std::string title) {
  return act([this, title = std::move(title)] {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  });
}

Status GtkWebWindow::show() {
  return act([this] { gtk_widget_show(window_); });
}

Status GtkWebWindow::hide() {
  return act([this] { gtk_widget_hide(window_); });
}

Status GtkWebWindow::focus() {
  return act([this] { gtk_window_present(GTK_WINDOW(window_)); });
}

Status GtkWebWindow::minimize() {
  return act([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
}

Status GtkWebWindow::unminimize() {
  return act([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}

Status GtkWebWindow::destroy() {
  return act([this] { gtk_widget_destroy(window_); });
}

Status GtkWebWindow::show_webview() {
  return act([this] { gtk_widget_show(GTK_WIDGET(view_)); });
}

Status GtkWebWindow::hide_webview() {
  return act([this] { gtk_widget_hide(GTK_WIDGET(view_)); });
}

Status GtkWebWindow::eval(std::string script) {
  return act([this, script = std::move(script)] { eval_now(script); });
}

Status GtkWebWindow::eval_in(std::uint64_t document, std::string script) {
  return act([this, document, script = std::move(script)] {
    if (document_ == document) eval_now(script);
  });
}

Status GtkWebWindow::reload() {
  return act([this] { webkit_web_view_reload(view_); });
}

Status GtkWebWindow::navigate(std::string url) {
  return act([this, url = std::move(url)] { webkit_web_view_load_uri(view_, url.c_str()); });
}

Result<std::string> GtkWebWindow::url() {
  return query<std::string>([this] {
    const char* uri = webkit_web_view_get_uri(view_);
    return std::string(uri != nullptr ? uri : "");
  });
}

namespace {

// In a world of the shell's own, so that nothing the page does to its own
// globals reaches it: the second animation frame comes once the first one
// has been drawn.
constexpr const char* kFrameWorld = "tolm-shell";
constexpr const char* kTwoFramesScript =
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
    "return true;";

// One wait for a drawn frame: answered once, from whichever end comes first.
struct FrameWait {
  std::promise<Status> answer;
  std::atomic<bool> answered{false};
  void settle(Status status) {
    if (!answered.exchange(true)) answer.set_value(std::move(status));
  }
};

struct FrameCall {
  std::shared_ptr<FrameWait> wait;
  GtkWidget* window;  // held by a reference of this call
};

// After the page's frame, one paint of the window: the frame is on screen.
void on_after_paint(GdkFrameClock* clock, gpointer data) {
  auto* wait = static_cast<std::shared_ptr<FrameWait>*>(data);
  (*wait)->settle({});
  g_signal_handlers_disconnect_by_data(clock, data);
}

void delete_frame_wait(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<FrameWait>*>(data);
}

void on_frames_drawn(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<FrameCall> call(static_cast<FrameCall*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  GtkWidget* window = call->window;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (value == nullptr || clock == nullptr) {
    call->wait->settle(fail("страница не отрисована: {}", error ? error->message : "окно скрыто"));
  } else {
    g_signal_connect_data(clock, "after-paint", G_CALLBACK(&on_after_paint),
                          new std::shared_ptr<FrameWait>(call->wait), &delete_frame_wait,
                          static_cast<GConnectFlags>(0));
    gtk_widget_queue_draw(window);
  }
  g_object_unref(window);
}

}  // namespace

Status GtkWebWindow::wait_page_drawn(std::chrono::milliseconds limit) {
  if (host_.desktop().on_main_thread()) return fail("ожидание отрисовки в цикле событий");
  auto wait = std::make_shared<FrameWait>();
  auto answer = wait->answer.get_future();
  TOLM_CHECK(act([this, wait] {
    auto* call = new FrameCall{wait, GTK_WIDGET(g_object_ref(window_))};
    webkit_web_view_call_async_javascript_function(view_, kTwoFramesScript, -1, nullptr,
                                                   kFrameWorld, nullptr, nullptr, &on_frames_drawn,
                                                   call);
  }));
  if (answer.wait_for(limit) != std::future_status::ready) {
    return fail("страница не отрисовалась за {} с", limit.count() / 1000);
  }
  return answer.get();
}

// The web view widget is what the compositor shows; a hidden one is throttled
// by WebKit (no frames, slowed timers), which is all a suspension gives here.
Status GtkWebWindow::set_controller_visible(bool visible) {
  return act([this, visible] { gtk_widget_set_visible(GTK_WIDGET(view_), visible); });
}

Status GtkWebWindow::suspend() {
  return act([] {});
}

Status GtkWebWindow::resume() {
  return act([] {});
}

Status GtkWebWindow::notify_position_changed() {
  return act([this] { gtk_widget_queue_resize(GTK_WIDGET(view_)); });
}

Result<WindowTraits> GtkWebWindow::traits() {
  return query<WindowTraits>(
      [this] { return read_window_traits(GTK_WINDOW(window_), minimizable_); });
}

Status GtkWebWindow::toggle_maximize() {
  return act([this] { toggle_window_maximize(GTK_WINDOW(window_)); });
}

Status GtkWebWindow::toggle_devtools() {
  return act([this] { toggle_web_inspector(view_); });
}

Status GtkWebWindow::execute_editing_command(std::string command) {
  bool known = true;
  auto done = act([this, &known, &command] { known = run_editing_command(view_, command); });
  if (done && !known) return fail("неизвестная команда правки: {}", command);
  return done;
}

void GtkWebWindow::on_event(std::function<bool(WindowEvent)> handler) {
  std::lock_guard lock(handlers_mutex_);
  event_handler_ = std::move(handler);
}

void GtkWebWindow::on_process_failed(std::function<void(int, const std::string&)> handler) {
  std::lock_guard lock(handlers_mutex_);
  failure_handler_ = std::move(handler);
}

void GtkWebWindow::eval_now(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool GtkWebWindow::emit(WindowEvent event) {
  std::function<bool(WindowEvent)> handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = event_handler_;
  }
  return handler ? handler(event) : false;
}

void GtkWebWindow::note(const PageRequest& request, bool redirect) {
  // Enough for the loads of a page and its frames under way at one time.
  constexpr std::size_t kKept = 32;
  asked_.push_back(Asked{request, redirect});
  if (asked_.size() > kKept) asked_.pop_front();
}

PageRequest GtkWebWindow::asked_for(const std::string& url) const {
  for (const auto& asked : asked_ | std::views::reverse) {
    if (asked.request.url == url) return asked.request;
  }
  return PageRequest{url};
}

std::optional<PageRequest> GtkWebWindow::refused_at(const std::string& url) const {
  const auto latest = [this](const auto& match) -> const Asked* {
    for (const auto& asked : asked_ | std::views::reverse) {
      if (match(asked)) return &asked;
    }
    return nullptr;
  };
  const auto outside = [this](const std::string& at) { return !within_scope(*scope_, at); };
  // The address refused: the load's own, or where a redirect sent it.
  std::string where = url;
  if (!outside(url)) {
    const Asked* redirect =
        latest([&](const Asked& a) { return a.redirect && outside(a.request.url); });
    if (redirect == nullptr) return std::nullopt;
    where = redirect->request.url;
  }
  const Asked* own = latest([&](const Asked& a) { return a.request.url == where; });
  if (own != nullptr && !own->redirect) return own->request;
  // Redirected (WebKit does not always ask about a redirect): who started the
  // load it ended, the latest one within the scope, and how, is what counts.
  const Asked* load =
      latest([&](const Asked& a) { return !a.redirect && !outside(a.request.url); });
  PageRequest refused{where};
  if (load != nullptr) refused = PageRequest{where, load->request.starter, load->request.by_user};
  refused.by_user = refused.by_user || (own != nullptr && own->request.by_user);
  return refused;
}

void GtkWebWindow::page_changed(PageChange change) {
  ++document_;
  pieces_.clear();
  host_.page_changed(label_, change);
}

}  // namespace tolm::platform
