#pragma once
// What a window's top-level document may become, and who started each load
// that would replace it. A window with a scope shows only web documents its
// handler accepts: addresses outside the scope are refused before they are
// requested, documents of other schemes once they are known to be the
// top-level one, and a load that the window's own document, the program or
// the user's move through the history did not start (a frame's, most often)
// never replaces the page. The window's own navigations are told by a watch
// in a script world of its own, before they ask to go; a navigation another
// document starts raises nothing there. A failed load is the window's to show
// when it has a handler for it, never WebKit's own error page. Event-loop
// thread only.
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "shell/gtk/gtk_desktop.hpp"

namespace tolm::platform {

// Who a request names as its starter: its referrer's origin against the
// document shown (a referrer, where there is one, is the browser's word).
Starter named_starter(WebKitURIRequest* request, const std::string& shown_url);

class NavigationGuard {
 public:
  using AnnouncedCallback = void (*)(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);

  // Takes the window's navigation and load-failure handlers and its scope.
  NavigationGuard(std::string label, const WindowSpec& spec);

  // Whether the window has a scope to keep (and so a handler to decide).
  bool scoped() const { return scope_.has_value(); }
  const std::optional<WindowSpec::TopLevelScope>& scope() const { return scope_; }

  // For a scoped window: the watch of its own navigations, whose word reaches
  // `on_announced` (to hand to announced()), and what the watch needs of the
  // web view's settings.
  void install(WebKitUserContentManager* content, WebKitSettings* settings,
               const GtkDesktopOptions& scripts, AnnouncedCallback on_announced, gpointer data);
  // The watch's word: the window's document is about to ask for `url`.
  void announced(WebKitJavascriptResult* result);

  // The program itself asks for a load of `url`.
  void program_load(const std::string& url);

  // decide-policy: TRUE when decided here. `shown_url`: the address of the
  // document committed last.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                  const std::string& shown_url);
  // load-changed of the top-level document.
  void load_changed(WebKitLoadEvent event, const std::string& url);
  // load-failed: TRUE when WebKit is not to show its own error page.
  gboolean load_failed(const char* uri, const GError* error);

 private:
  struct Asked {
    PageRequest request;
    bool redirect = false;
    // The window's own document, the program or a move through the history
    // started it: it may replace the page.
    bool by_window = false;
  };

  void note(Asked asked);
  // The latest request for `url`; one without a starter when none was noted.
  PageRequest asked_for(const std::string& url) const;
  // What the scope refused when the load of `url` failed on it: `url`
  // itself, or where a redirect sent it; none when neither is outside.
  std::optional<PageRequest> refused_at(const std::string& url) const;
  // Whether the load of the top-level document now answered at `url` was
  // started by the window (see Asked).
  bool started_by_window(const std::string& url) const;
  gboolean decide_action(WebKitPolicyDecision* decision, const std::string& shown_url);
  gboolean decide_response(WebKitPolicyDecision* decision);
  // A document of another scheme known to be the top-level one.
  bool accepts_other_scheme(const std::string& url) const;

  std::string label_;
  std::function<bool(const PageRequest&)> on_navigation_;
  std::function<void(const std::string&, const std::string&)> on_load_failed_;
  std::optional<WindowSpec::TopLevelScope> scope_;
  bool watching_ = false;  // the window's own navigations are told
  // Asked for by the program, and told by the window's document since its
  // last load started; each taken by the request that follows.
  std::vector<std::string> program_;
  std::vector<std::string> announced_;
  // The web addresses asked for lately, newest last.
  std::deque<Asked> asked_;
  // Asked for (not redirected) since the top-level document's load last
  // started, and those that its current load started from.
  std::vector<Asked> starting_;
  std::vector<Asked> load_;
  bool load_redirected_ = false;
};

}  // namespace tolm::platform
