#pragma once
// One labelled window: a GtkWindow holding one WebKitWebView, its events and
// navigation decisions handed to the shell, the command bridge in its content
// when asked for. Every Window operation is carried to the event loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_desktop.hpp"

namespace tolm::platform {

// What a window needs of the desktop that holds it; the desktop outlives it.
class GtkWindowHost {
 public:
  // Any thread: run_on_main and post.
  virtual Desktop& desktop() = 0;
  // Event-loop thread only, from here on.
  virtual const InvokeHandler& invoke_handler() const = 0;
  virtual void page_changed(const std::string& label, PageChange change) = 0;
  // The window is gone.
  virtual void forget(const std::string& label) = 0;

 protected:
  ~GtkWindowHost() = default;
};

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkWindowHost& host, std::string label) : host_(host), label_(std::move(label)) {}

  // Event-loop thread: makes the window and its web view and starts loading
  // the first page.
  Status build(const WindowSpec& spec, const GtkDesktopOptions& options,
               const std::vector<std::string>& page_scripts);

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_focused() override;
  Result<Position> outer_position() override;
  Result<Size> outer_size() override;
  Result<Size> inner_size() override;
  Status set_position(Position position) override;
  Status set_inner_size(Size size) override;
  Status set_title(std::string title) override;
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status minimize() override;
  Status unminimize() override;
  Status destroy() override;
  Status show_webview() override;
  Status hide_webview() override;
  Status eval(std::string script) override;
  Status eval_in(std::uint64_t document, std::string script) override;
  Status reload() override;
  Status navigate(std::string url) override;
  Result<std::string> url() override;
  Status wait_page_drawn(std::chrono::milliseconds limit) override;
  Status set_controller_visible(bool visible) override;
  Status suspend() override;
  Status resume() override;
  Status notify_position_changed() override;
  Result<WindowTraits> traits() override;
  Status toggle_maximize() override;
  Status toggle_devtools() override;
  Status execute_editing_command(std::string command) override;
  void on_event(std::function<bool(WindowEvent)> handler) override;
  void on_process_failed(std::function<void(int, const std::string&)> handler) override;

  // Event-loop thread only.
  void eval_now(const std::string& script);
  bool alive() const { return window_ != nullptr; }
  GtkWidget* widget() const { return window_; }

 private:
  // The GTK and WebKit signal handlers.
  struct Signals;

  template <class T, class F>
  Result<T> query(F f);
  template <class F>
  Status act(F f);

  // The steps of build.
  void keep_handlers(const WindowSpec& spec);
  Status fill_content(const WindowSpec& spec, const GtkDesktopOptions& options,
                      const std::vector<std::string>& page_scripts);
  Status make_window(const WindowSpec& spec);
  void make_web_view(const WindowSpec& spec);
  void connect_signals();
  void load_first_page(const WindowSpec& spec);
  void show_at_once();

  bool emit(WindowEvent event);
  void page_changed(PageChange change);
  // Notes who asked for a web address.
  void note(const PageRequest& request, bool redirect);
  // The latest request for `url`; one without a starter when none was noted.
  PageRequest asked_for(const std::string& url) const;
  // What the scope's rules refused when the load of `url` failed on them:
  // `url` itself, or where a redirect sent it; none when neither is outside.
  std::optional<PageRequest> refused_at(const std::string& url) const;

  GtkWindowHost& host_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  bool minimized_ = false;
  bool minimizable_ = true;
  // Counts the documents the view has shown (event-loop thread only): an
  // answer goes only to the document that made the call.
  std::uint64_t document_ = 0;
  std::string shown_url_;  // of the document committed last
  CallPieces pieces_;      // of the document's call coming in pieces
  Size last_size_;
  Position last_position_;
  std::function<void(PageLoad, const std::string&)> on_page_load_;
  std::function<void(const std::string&, const std::string&)> on_load_failed_;
  std::function<void(const PageRequest&)> on_new_window_;
  std::function<bool(const PageRequest&)> on_navigation_;
  // Top-level documents are limited to it, by content rules and at the answer.
  std::optional<WindowSpec::TopLevelScope> scope_;
  std::string first_url_;  // loaded once those rules are in place
  // The web addresses asked for lately, newest last.
  struct Asked {
    PageRequest request;
    bool redirect = false;
  };
  std::deque<Asked> asked_;
  std::function<void(const std::string&)> on_title_changed_;
  std::mutex handlers_mutex_;
  std::function<bool(WindowEvent)> event_handler_;
  std::function<void(int, const std::string&)> failure_handler_;
};

}  // namespace tolm::platform
