#pragma once
// A desktop without a display for tests of the shell: windows are records of
// their state, every operation is written to a trace ("main.show"), any
// operation can be made to fail, and page calls are made by hand with a
// responder that records the answer and the channel messages.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/desktop.hpp"

namespace tolm::test {

class FakeDesktop;

class FakeWindow final : public platform::Window {
 public:
  FakeWindow(FakeDesktop& desktop, platform::WindowSpec spec);

  const std::string& label() const override { return spec_.label; }

  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_focused() override;
  Result<platform::Position> outer_position() override;
  Result<platform::Size> outer_size() override;
  Result<platform::Size> inner_size() override;
  Status set_position(platform::Position position) override;
  Status set_inner_size(platform::Size size) override;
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
  Result<platform::WindowTraits> traits() override;
  Status toggle_maximize() override;
  Status toggle_devtools() override;
  Status execute_editing_command(std::string command) override;
  void on_event(std::function<bool(platform::WindowEvent)> handler) override;
  void on_process_failed(std::function<void(int, const std::string&)> handler) override;

  // What a test sets and reads; guarded by the desktop's lock while the shell
  // may run on other threads.
  platform::WindowSpec spec_;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool webview_visible = true;
  bool controller_visible = true;
  bool suspended = false;
  bool destroyed = false;
  platform::Position position{};
  platform::Size inner{};
  platform::Size frame{0, 0};  // outer minus inner
  std::string current_url;
  std::vector<std::string> evals;
  std::uint64_t document = 0;    // counts reloads and navigations, as the transport does
  platform::WindowTraits facts;  // title and position come from the fields above
  bool devtools_open = false;
  std::vector<std::string> editing_commands;
  std::set<std::string> failing;  // operation names that fail ("show", "eval", …)

  // Delivers a window event as the event loop would; the handler's answer.
  bool emit(platform::WindowEvent event);
  // The web content process ends with `kind`, named `reason`.
  void crash(int kind, const std::string& reason = {});

 private:
  Status step(const char* op);
  template <class T>
  Result<T> read(const char* op, const T& value);

  FakeDesktop& desktop_;
  std::function<bool(platform::WindowEvent)> event_handler_;
  std::function<void(int, const std::string&)> failure_handler_;
};

// Records one call's settlement and channel messages.
class RecordingResponder final : public platform::InvokeResponder {
 public:
  void resolve(const base::Json& value) override;
  void reject(const std::string& error) override;
  Status send(std::uint64_t channel_id, const base::Json& message) override;

  // Waits (in real time, for work on other threads) until settled.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool settled() const;
  bool ok() const;
  base::Json value() const;
  std::string error() const;  // the rejection's text
  std::vector<std::pair<std::uint64_t, base::Json>> messages() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool settled_ = false;
  bool ok_ = false;
  base::Json value_;
  std::vector<std::pair<std::uint64_t, base::Json>> messages_;
};

class FakeDesktop final : public platform::Desktop {
 public:
  Result<std::shared_ptr<platform::Window>> create_window(
      const platform::WindowSpec& spec) override;
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Result<std::vector<platform::Monitor>> monitors() override;
  Result<platform::Position> cursor_position() override;
  Status popup_menu(std::string_view label, std::vector<platform::MenuItemSpec> items,
                    std::optional<platform::Position> position,
                    std::function<void(const std::string& id)> on_pick) override;
  Status set_default_window_icon(const platform::Image& icon) override;
  void set_page_scripts(std::vector<std::string> scripts) override;
  void set_page_observer(
      std::function<void(const std::string&, platform::PageChange)> observer) override;
  bool on_main_thread() const override { return true; }
  Status run_on_main(std::function<void()> f) override;
  void post(std::function<void()> f) override;
  void set_invoke_handler(platform::InvokeHandler handler) override;
  void set_asset_provider(platform::AssetProvider provider) override;
  Status open_uri(const std::string& uri) override;
  Status open_path(const std::filesystem::path& path) override;
  void yield_foreground() override;
  // Calls on_ready, then `while_running` (if set and set-up succeeded), then
  // runs the posted work, and ends.
  Result<int> run(std::function<Status()> on_ready) override;
  void exit(int code) override;
  void restart() override;
  bool restart_requested() const override { return restart_; }

  // Sends a page call through the invoke handler, as the bridge would.
  std::shared_ptr<RecordingResponder> invoke(const std::string& label, const std::string& url,
                                             const std::string& command,
                                             base::Json args = base::Json::object(),
                                             bool top_level = true);
  // The same with the arguments left unread, as the real transport hands
  // them on (InvokeMessage::args_text).
  std::shared_ptr<RecordingResponder> invoke_text(const std::string& label, const std::string& url,
                                                  const std::string& command,
                                                  std::string args_text);
  std::shared_ptr<FakeWindow> fake(std::string_view label);
  // Runs the work posted so far, in order.
  void drain();

  void record(std::string entry);
  std::vector<std::string> trace() const;
  void clear_trace();

  std::recursive_mutex& mutex() { return mutex_; }

  // Tells the page observer, as the event loop would.
  void page_changed(const std::string& label, platform::PageChange change);

  // A menu popped up over a window, until the test picks from it.
  struct Popup {
    std::string label;
    std::vector<platform::MenuItemSpec> items;
    std::optional<platform::Position> position;
    std::function<void(const std::string&)> on_pick;
  };
  std::vector<Popup> popups;
  std::vector<platform::Monitor> screens;
  platform::Position cursor;
  std::optional<platform::Image> default_icon;
  std::vector<std::string> page_scripts;

  std::function<void()> while_running;
  std::set<std::string> failing_windows;  // labels whose creation fails
  std::optional<std::string> open_failure;
  std::vector<std::string> opened;
  std::optional<int> exit_code;
  int foreground_yields = 0;
  platform::AssetProvider assets;

 private:
  // Numbers the call and hands it to the invoke handler.
  std::shared_ptr<RecordingResponder> send(platform::InvokeCall call);

  mutable std::recursive_mutex mutex_;
  std::vector<std::string> trace_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::deque<std::function<void()>> posted_;
  platform::InvokeHandler handler_;
  std::function<void(const std::string&, platform::PageChange)> page_observer_;
  bool restart_ = false;
  std::uint64_t next_call_ = 1;
};

}  // namespace tolm::test
