/*
 * Stands in for the platform desktop and its windows in tests: each window call is recorded in a
 * shared trace, can be made to fail by name, and only changes plain public fields that tests read
 * and set. FakeDesktop owns the windows by label, the trace, a queue of posted jobs and the invoke
 * handler; each FakeWindow reaches back to its desktop for the lock and the trace. Page-change,
 * event, failure and invoke callbacks are copied under the lock and then called with it released,
 * so a callback may call back into the fake. RecordingResponder captures the one result of an
 * invoke call plus any channel messages, and lets a test block until it settles.
 */
#include "support/fake_desktop.hpp"

#include <fmt/format.h>

namespace tolm::test {

using platform::Position;
using platform::Size;

FakeWindow::FakeWindow(FakeDesktop& desktop, platform::WindowSpec spec)
    : spec_(std::move(spec)), desktop_(desktop) {
  // The mutable state starts from the spec, so a test sees the same visibility, size and URL the
  // window was created with.
  visible = spec_.visible;
  inner = spec_.inner_size;
  current_url = spec_.url;
}

// Shared gate for every window call: traces "label.op" before any check, so calls that fail still
// appear in the trace. A destroyed window fails every call. An op listed in `failing` fails
// without touching state; for example, with "show" in `failing`, show() returns "show failed" and
// `visible` stays as it was.
Status FakeWindow::step(const char* op) {
  std::lock_guard lock(desktop_.mutex());
  desktop_.record(fmt::format("{}.{}", spec_.label, op));
  if (destroyed) return fail("окно {} закрыто", spec_.label);
  if (failing.contains(op)) return fail("{} failed", op);
  return {};
}

// Callers hold the desktop mutex and then step() takes it again on the same thread, so this
// nesting needs that mutex to be recursive. The value is copied out while the lock is held.
template <class T>
Result<T> FakeWindow::read(const char* op, const T& value) {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step(op); !ok) return std::unexpected(ok.error());
  return value;
}

Result<bool> FakeWindow::is_visible() {
  return read("is_visible", visible);
}
Result<bool> FakeWindow::is_minimized() {
  return read("is_minimized", minimized);
}
Result<bool> FakeWindow::is_focused() {
  return read("is_focused", focused);
}
Result<Position> FakeWindow::outer_position() {
  return read("outer_position", position);
}
Result<Size> FakeWindow::outer_size() {
  // Outer size is inner plus frame: an 800x600 inner size with a 16x39 frame reads as 816x639.
  return read("outer_size", Size{inner.width + frame.width, inner.height + frame.height});
}
Result<Size> FakeWindow::inner_size() {
  return read("inner_size", inner);
}

Status FakeWindow::set_position(Position value) {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("set_position"); !ok) return ok;
  position = value;
  return {};
}
Status FakeWindow::set_inner_size(Size value) {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("set_inner_size"); !ok) return ok;
  inner = value;
  return {};
}
Status FakeWindow::set_title(std::string title) {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("set_title"); !ok) return ok;
  spec_.title = std::move(title);
  return {};
}
Status FakeWindow::show() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("show"); !ok) return ok;
  visible = true;
  return {};
}
Status FakeWindow::hide() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("hide"); !ok) return ok;
  visible = false;
  return {};
}
Status FakeWindow::focus() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("focus"); !ok) return ok;
  focused = true;
  return {};
}
Status FakeWindow::minimize() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("minimize"); !ok) return ok;
  minimized = true;
  return {};
}
Status FakeWindow::unminimize() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("unminimize"); !ok) return ok;
  minimized = false;
  return {};
}
// The lock is scoped so it is released before the page observer runs; the observer may call into
// the desktop or this window.
Status FakeWindow::destroy() {
  {
    std::lock_guard lock(desktop_.mutex());
    if (auto ok = step("destroy"); !ok) return ok;
    destroyed = true;
  }
  desktop_.page_changed(spec_.label, platform::PageChange::window_closed);
  return {};
}
Status FakeWindow::show_webview() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("show_webview"); !ok) return ok;
  webview_visible = true;
  return {};
}
Status FakeWindow::hide_webview() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("hide_webview"); !ok) return ok;
  webview_visible = false;
  return {};
}
Status FakeWindow::eval(std::string script) {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("eval"); !ok) return ok;
  evals.push_back(std::move(script));
  return {};
}
// Traced and failed under the name "eval", like eval(). The script is kept only if `shown` equals
// the current document counter, so a script aimed at a page that reload() or navigate() has since
// replaced is dropped while the call still succeeds.
Status FakeWindow::eval_in(std::uint64_t shown, std::string script) {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("eval"); !ok) return ok;
  if (shown == document) evals.push_back(std::move(script));
  return {};
}
// Bumping `document` makes scripts queued by eval_in() for the old page be dropped; the observer
// hears document_replaced after the lock is gone.
Status FakeWindow::reload() {
  if (auto ok = step("reload"); !ok) return ok;
  {
    std::lock_guard lock(desktop_.mutex());
    ++document;
  }
  desktop_.page_changed(spec_.label, platform::PageChange::document_replaced);
  return {};
}
// The URL change and the document bump happen together under one lock, so no reader sees the new
// URL with the old document number.
Status FakeWindow::navigate(std::string url) {
  {
    std::lock_guard lock(desktop_.mutex());
    if (auto ok = step("navigate"); !ok) return ok;
    current_url = std::move(url);
    ++document;
  }
  desktop_.page_changed(spec_.label, platform::PageChange::document_replaced);
  return {};
}
Result<std::string> FakeWindow::url() {
  return read("url", current_url);
}
// The page has drawn at once, unless "wait_page_drawn" is made to fail.
Status FakeWindow::wait_page_drawn(std::chrono::milliseconds) {
  return step("wait_page_drawn");
}
// The op name depends on the value, so a test can fail showing the controller without failing
// hiding it.
Status FakeWindow::set_controller_visible(bool value) {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step(value ? "controller_show" : "controller_hide"); !ok) return ok;
  controller_visible = value;
  return {};
}
Status FakeWindow::suspend() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("suspend"); !ok) return ok;
  suspended = true;
  return {};
}
Status FakeWindow::resume() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("resume"); !ok) return ok;
  suspended = false;
  return {};
}
Status FakeWindow::notify_position_changed() {
  return step("notify_position_changed");
}

// Starts from the test-set `facts` (such as maximized) and overlays the spec; maximizable simply
// mirrors resizable.
Result<platform::WindowTraits> FakeWindow::traits() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("traits"); !ok) return std::unexpected(ok.error());
  platform::WindowTraits traits = facts;
  traits.title = spec_.title;
  traits.resizable = spec_.resizable;
  traits.maximizable = spec_.resizable;
  traits.minimizable = spec_.minimizable;
  return traits;
}
Status FakeWindow::toggle_maximize() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("toggle_maximize"); !ok) return ok;
  // A window that is not resizable can leave the maximized state but never enter it.
  if (facts.maximized || spec_.resizable) facts.maximized = !facts.maximized;
  return {};
}
Status FakeWindow::toggle_devtools() {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("toggle_devtools"); !ok) return ok;
  devtools_open = !devtools_open;
  return {};
}
Status FakeWindow::execute_editing_command(std::string command) {
  std::lock_guard lock(desktop_.mutex());
  if (auto ok = step("execute_editing_command"); !ok) return ok;
  editing_commands.push_back(std::move(command));
  return {};
}

void FakeWindow::on_event(std::function<bool(platform::WindowEvent)> handler) {
  std::lock_guard lock(desktop_.mutex());
  event_handler_ = std::move(handler);
}
void FakeWindow::on_process_failed(std::function<void(int, const std::string&)> handler) {
  std::lock_guard lock(desktop_.mutex());
  failure_handler_ = std::move(handler);
}

// Returns false when no handler is set, so a test can tell an unhandled event from one the handler
// declined.
bool FakeWindow::emit(platform::WindowEvent event) {
  std::function<bool(platform::WindowEvent)> handler;
  {
    std::lock_guard lock(desktop_.mutex());
    handler = event_handler_;
  }
  return handler ? handler(event) : false;
}

// Simulates a web process failure by calling the failure handler with the test's kind and reason;
// with no handler it does nothing.
void FakeWindow::crash(int kind, const std::string& reason) {
  std::function<void(int, const std::string&)> handler;
  {
    std::lock_guard lock(desktop_.mutex());
    handler = failure_handler_;
  }
  if (handler) handler(kind, reason);
}

// The first resolve or reject wins; any later call is ignored, so a handler that answers twice
// still leaves the first result.
void RecordingResponder::resolve(const base::Json& value) {
  std::lock_guard lock(mutex_);
  if (settled_) return;
  settled_ = true;
  ok_ = true;
  value_ = value;
  changed_.notify_all();
}

void RecordingResponder::reject(const std::string& error) {
  std::lock_guard lock(mutex_);
  if (settled_) return;
  settled_ = true;
  ok_ = false;
  // A rejection stores the error text in the same slot as a value; ok_ tells them apart.
  value_ = error;
  changed_.notify_all();
}

// Channel messages are accepted only until the call settles; after that send fails and the message
// is not stored.
Status RecordingResponder::send(std::uint64_t channel_id, const base::Json& message) {
  std::lock_guard lock(mutex_);
  if (settled_) return fail("вызов уже завершён");
  messages_.emplace_back(channel_id, message);
  return {};
}

// Returns false if the call has not settled within the timeout; the predicate also covers a call
// that settled before the wait began.
bool RecordingResponder::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return settled_; });
}
bool RecordingResponder::settled() const {
  std::lock_guard lock(mutex_);
  return settled_;
}
bool RecordingResponder::ok() const {
  std::lock_guard lock(mutex_);
  return ok_;
}
base::Json RecordingResponder::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}
std::string RecordingResponder::error() const {
  std::lock_guard lock(mutex_);
  // Empty when the call succeeded, has not settled, or the stored value is not a string.
  return !ok_ && value_.is_string() ? value_.get<std::string>() : std::string();
}
std::vector<std::pair<std::uint64_t, base::Json>> RecordingResponder::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// The attempt is traced before any check, so refused creations also show up. A label may be reused
// once its old window is destroyed; the new window then replaces the old entry.
Result<std::shared_ptr<platform::Window>> FakeDesktop::create_window(
    const platform::WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  record(fmt::format("create {}", spec.label));
  if (failing_windows.contains(spec.label)) return fail("cannot create {}", spec.label);
  if (auto it = windows_.find(spec.label); it != windows_.end() && !it->second->destroyed) {
    return fail("окно с меткой {} уже существует", spec.label);
  }
  auto window = std::make_shared<FakeWindow>(*this, spec);
  windows_[spec.label] = window;
  return std::shared_ptr<platform::Window>(window);
}

std::shared_ptr<platform::Window> FakeDesktop::window(std::string_view label) {
  return fake(label);
}

std::vector<std::string> FakeDesktop::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  // Destroyed windows stay in the map but are left out; order follows the map's iteration.
  for (const auto& [label, window] : windows_) {
    if (!window->destroyed) labels.push_back(label);
  }
  return labels;
}

Result<std::vector<platform::Monitor>> FakeDesktop::monitors() {
  std::lock_guard lock(mutex_);
  record("monitors");
  return screens;
}

Result<platform::Position> FakeDesktop::cursor_position() {
  std::lock_guard lock(mutex_);
  record("cursor_position");
  return cursor;
}

// Fails if the window is missing or destroyed. The menu and its pick callback are only stored; a
// test chooses an item by calling the stored on_pick itself.
Status FakeDesktop::popup_menu(std::string_view label, std::vector<platform::MenuItemSpec> items,
                               std::optional<platform::Position> position,
                               std::function<void(const std::string& id)> on_pick) {
  std::lock_guard lock(mutex_);
  record(fmt::format("popup {}", label));
  if (!fake(label)) return fail("окно {} не найдено", label);
  popups.push_back({std::string(label), std::move(items), position, std::move(on_pick)});
  return {};
}

Status FakeDesktop::set_default_window_icon(const platform::Image& icon) {
  std::lock_guard lock(mutex_);
  record("set_default_window_icon");
  default_icon = icon;
  return {};
}

void FakeDesktop::set_page_scripts(std::vector<std::string> scripts) {
  std::lock_guard lock(mutex_);
  page_scripts = std::move(scripts);
}

void FakeDesktop::set_page_observer(
    std::function<void(const std::string&, platform::PageChange)> observer) {
  std::lock_guard lock(mutex_);
  page_observer_ = std::move(observer);
}

// The observer is copied under the lock and called outside it, so it may call back into the
// desktop without deadlock.
void FakeDesktop::page_changed(const std::string& label, platform::PageChange change) {
  std::function<void(const std::string&, platform::PageChange)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = page_observer_;
  }
  if (observer) observer(label, change);
}

// Destroyed windows count as absent, so window() and popup_menu() treat them as not found.
std::shared_ptr<FakeWindow> FakeDesktop::fake(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end() || it->second->destroyed) return nullptr;
  return it->second;
}

// Runs the job at once on the calling thread, with no main-thread switch and no lock.
Status FakeDesktop::run_on_main(std::function<void()> f) {
  f();
  return {};
}

void FakeDesktop::post(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(f));
}

// Runs jobs in posting order, one at a time with the lock released, so a job may post more; those
// run in the same drain, which returns only when the queue is empty.
void FakeDesktop::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      job = std::move(posted_.front());
      posted_.pop_front();
    }
    job();
  }
}

void FakeDesktop::set_invoke_handler(platform::InvokeHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeDesktop::set_asset_provider(platform::AssetProvider provider) {
  std::lock_guard lock(mutex_);
  assets = std::move(provider);
}

Status FakeDesktop::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  record("open " + uri);
  if (open_failure) return fail(*open_failure);
  opened.push_back(uri);
  return {};
}

// Goes through open_uri, so it is traced as "open " plus the path text and is refused by the same
// open_failure.
Status FakeDesktop::open_path(const std::filesystem::path& path) {
  return open_uri(path.string());
}

void FakeDesktop::yield_foreground() {
  std::lock_guard lock(mutex_);
  record("yield_foreground");
  ++foreground_yields;
}

// If on_ready fails, neither while_running nor the queued jobs run. Otherwise posted jobs are
// drained after while_running, and the result is the last code passed to exit() or restart(), or 0
// if neither ran.
Result<int> FakeDesktop::run(std::function<Status()> on_ready) {
  if (auto ready = on_ready(); !ready) return std::unexpected(ready.error());
  if (while_running) while_running();
  drain();
  std::lock_guard lock(mutex_);
  return exit_code.value_or(0);
}

void FakeDesktop::exit(int code) {
  std::lock_guard lock(mutex_);
  record(fmt::format("exit {}", code));
  exit_code = code;
}

// Marks a restart and sets exit code 0, overwriting any earlier exit code; unlike exit() it leaves
// no trace entry.
void FakeDesktop::restart() {
  std::lock_guard lock(mutex_);
  restart_ = true;
  exit_code = 0;
}

std::shared_ptr<RecordingResponder> FakeDesktop::invoke(const std::string& label,
                                                        const std::string& url,
                                                        const std::string& command, base::Json args,
                                                        bool top_level) {
  platform::InvokeCall call;
  call.message.window_label = label;
  call.message.top_level = top_level;
  call.message.page_url = url;
  call.message.command = command;
  call.message.args = std::move(args);
  // Channel ids are found only among the top-level values of an object; nested values and
  // non-object args yield none.
  if (call.message.args.is_object()) {
    for (const auto& [key, value] : call.message.args.items()) {
      if (auto id = platform::channel_id_of(value)) call.message.channel_ids.push_back(*id);
    }
  }
  return send(std::move(call));
}

// Sends raw argument text instead of parsed JSON, always as a top-level call, and scans no channel
// ids.
std::shared_ptr<RecordingResponder> FakeDesktop::invoke_text(const std::string& label,
                                                             const std::string& url,
                                                             const std::string& command,
                                                             std::string args_text) {
  platform::InvokeCall call;
  call.message.window_label = label;
  call.message.top_level = true;
  call.message.page_url = url;
  call.message.command = command;
  call.message.args_text = std::move(args_text);
  return send(std::move(call));
}

// Call ids are numbered in sending order under the lock. The handler runs outside the lock; with
// no handler installed the responder is returned unsettled, so wait() on it times out.
std::shared_ptr<RecordingResponder> FakeDesktop::send(platform::InvokeCall call) {
  auto responder = std::make_shared<RecordingResponder>();
  platform::InvokeHandler handler;
  {
    std::lock_guard lock(mutex_);
    call.message.call_id = next_call_++;
    handler = handler_;
  }
  call.responder = responder;
  if (handler) handler(std::move(call));
  return responder;
}

void FakeDesktop::record(std::string entry) {
  std::lock_guard lock(mutex_);
  trace_.push_back(std::move(entry));
}

// Returns a copy, so a test can inspect it while other threads keep recording.
std::vector<std::string> FakeDesktop::trace() const {
  std::lock_guard lock(mutex_);
  return trace_;
}

void FakeDesktop::clear_trace() {
  std::lock_guard lock(mutex_);
  trace_.clear();
}

}  // namespace tolm::test
