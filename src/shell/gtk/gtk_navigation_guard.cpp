#include "shell/gtk/gtk_navigation_guard.hpp"

#include <algorithm>
#include <ranges>
#include <string_view>

#include "base/log.hpp"
#include "base/url.hpp"
#include "shell/gtk/gtk_invoke_bridge.hpp"
#include "shell/gtk/gtk_web_context.hpp"

namespace tolm::platform {

namespace {

// The script world of the navigation watch, and its message handler.
constexpr const char* kWatchWorld = "tolm-navigation";
constexpr const char* kWatchHandler = "tolmnav";
// WebKit's name of the interface that tells a document's own navigations.
constexpr const char* kNavigationFeature = "NavigationAPI";
// Enough for the loads of a page and its frames under way at one time.
constexpr std::size_t kKept = 32;

bool is_web(std::string_view uri) {
  const auto url = base::parse_url(uri);
  return url && (url->scheme == "http" || url->scheme == "https");
}

// Without its fragment: where a load goes.
std::string_view without_fragment(std::string_view url) {
  return url.substr(0, url.find('#'));
}

// Both name the same place to load, written as a parser normalises it.
bool same_address(std::string_view a, std::string_view b) {
  if (without_fragment(a) == without_fragment(b)) return true;
  const auto x = base::parse_url(a);
  const auto y = base::parse_url(b);
  return x && y && without_fragment(x->text) == without_fragment(y->text);
}

// Takes the first of `told` that names `url`; false when none does.
bool take(std::vector<std::string>& told, std::string_view url) {
  const auto it =
      std::ranges::find_if(told, [&](const std::string& t) { return same_address(t, url); });
  if (it == told.end()) return false;
  told.erase(it);
  return true;
}

// A few of them: a document that tells and then never asks leaves no more.
void keep(std::vector<std::string>& told, std::string url) {
  if (told.size() >= kKept) told.erase(told.begin());
  told.push_back(std::move(url));
}

bool turn_on_feature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == identifier) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  return found;
}

gboolean ignore(WebKitPolicyDecision* decision) {
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

Starter named_starter(WebKitURIRequest* request, const std::string& shown_url) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referrer =
      headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  if (referrer == nullptr) return Starter::unnamed;
  const auto from = base::url_origin(referrer);
  const auto shown = base::url_origin(shown_url);
  return from && shown && *from == *shown ? Starter::shown_document : Starter::other_document;
}

NavigationGuard::NavigationGuard(std::string label, const WindowSpec& spec)
    : label_(std::move(label)),
      on_navigation_(spec.on_navigation),
      on_load_failed_(spec.on_load_failed) {
  if (spec.top_level_scope && spec.on_navigation) scope_ = spec.top_level_scope;
}

void NavigationGuard::install(WebKitUserContentManager* content, WebKitSettings* settings,
                              const GtkDesktopOptions& scripts, AnnouncedCallback on_announced,
                              gpointer data) {
  if (!scope_ || scripts.navigation_watch_script.empty()) return;
  if (!turn_on_feature(settings, kNavigationFeature)) {
    base::log_warn("окно {}: WebKit не сообщает о переходах документа, их начало не проверяется",
                   label_);
    return;
  }
  const std::string signal = std::string("script-message-received::") + kWatchHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_announced), data);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, kWatchHandler,
                                                                            kWatchWorld)) {
    base::log_warn("окно {}: наблюдение за переходами не подключено", label_);
    return;
  }
  // The watch in the top-level document; the interface it uses stays out of
  // sight of every page's own scripts.
  add_document_start_script(content, scripts.navigation_watch_script,
                            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, kWatchWorld);
  add_document_start_script(content, scripts.navigation_hidden_script,
                            WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  watching_ = true;
}

void NavigationGuard::announced(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  g_autofree gchar* url = jsc_value_to_string(value);
  if (url == nullptr || *url == '\0') return;
  keep(announced_, url);
}

void NavigationGuard::program_load(const std::string& url) {
  keep(program_, url);
}

gboolean NavigationGuard::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 const std::string& shown_url) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return decide_action(decision, shown_url);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(decision);
  return FALSE;
}

// Web addresses wait for the answer, where the top-level document can be told
// from a frame; other schemes are left to the handler now, as a request of
// any frame, and judged once more if they become the top-level document. Who
// asked for each web address is noted as it is asked for (in any frame:
// WebKit does not say which), for the answer or the refusal.
gboolean NavigationGuard::decide_action(WebKitPolicyDecision* decision,
                                        const std::string& shown_url) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) return FALSE;
  Asked asked{PageRequest{uri, named_starter(request, shown_url),
                          webkit_navigation_action_is_user_gesture(action) != FALSE},
              webkit_navigation_action_is_redirect(action) != FALSE};
  if (!asked.redirect) {
    // Told by the window's document: its own. Anything else the watch would
    // have told was started by another document.
    if (watching_) {
      asked.request.starter =
          take(announced_, uri) ? Starter::shown_document : Starter::other_document;
    }
    asked.by_window =
        asked.request.starter == Starter::shown_document || take(program_, uri) ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
  }
  if (!is_web(uri)) {
    return on_navigation_ && !on_navigation_(asked.request) ? ignore(decision) : FALSE;
  }
  note(asked);
  return FALSE;
}

gboolean NavigationGuard::decide_response(WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!on_navigation_ || !webkit_response_policy_decision_is_main_frame_main_resource(response)) {
    return FALSE;
  }
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) return FALSE;
  if (!is_web(uri)) return accepts_other_scheme(uri) ? FALSE : ignore(decision);
  if (scope_ && !within_scope(*scope_, uri)) {
    // Outside the scope (its rules missing, or passed by): never shown.
    (void)on_navigation_(refused_at(uri).value_or(PageRequest{uri}));
    return ignore(decision);
  }
  if (watching_ && !started_by_window(uri)) {
    // It would bring a page of another document's choosing, and so the
    // bridge, without the window's own document.
    base::log_warn("окно {}: переход на {} начат не документом окна, отклонён", label_,
                   base::page_address_for_log(uri));
    return ignore(decision);
  }
  if (scope_) return FALSE;
  return on_navigation_(asked_for(uri)) ? FALSE : ignore(decision);
}

bool NavigationGuard::accepts_other_scheme(const std::string& url) const {
  if (!scope_) return true;
  PageRequest request = asked_for(url);
  request.top_level = true;
  return on_navigation_(request);
}

void NavigationGuard::load_changed(WebKitLoadEvent event, const std::string& url) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      load_ = std::exchange(starting_, {});
      load_redirected_ = false;
      announced_.clear();
      program_.clear();
      break;
    case WEBKIT_LOAD_REDIRECTED:
      load_redirected_ = true;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A document of another scheme becomes the top-level one before any
      // answer could be refused (about:blank has none): the window's handler
      // shows what it shows instead.
      if (!is_web(url) && !accepts_other_scheme(url) && on_load_failed_) {
        on_load_failed_(url, "документ не веб-страница");
      }
      break;
    default:
      break;
  }
}

gboolean NavigationGuard::load_failed(const char* uri, const GError* error) {
  if (error == nullptr) return FALSE;
  // A navigation that replaced this one, or that a rule decided, is no
  // failure of the page.
  const bool cancelled =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (on_load_failed_ && error->domain != WEBKIT_POLICY_ERROR && !cancelled) {
    on_load_failed_(uri != nullptr ? uri : "", error->message);
  }
  if (scope_ && uri != nullptr) {
    // Refused by the scope's rules: a policy error (an answer refused in
    // decide_response was decided there already), or, at a redirect, a
    // cancel of an address outside the scope.
    const bool refused =
        error->domain == WEBKIT_POLICY_ERROR
            ? !cancelled
            : g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
                  is_web(uri) && !within_scope(*scope_, uri);
    if (refused) {
      if (const auto target = refused_at(uri)) (void)on_navigation_(*target);
      return TRUE;
    }
  }
  // A window that shows its own word for a failure never gets WebKit's page.
  return on_load_failed_ ? TRUE : FALSE;
}

void NavigationGuard::note(Asked asked) {
  if (!asked.redirect) starting_.push_back(asked);
  if (starting_.size() > kKept) starting_.erase(starting_.begin());
  asked_.push_back(std::move(asked));
  if (asked_.size() > kKept) asked_.pop_front();
}

bool NavigationGuard::started_by_window(const std::string& url) const {
  // Not redirected: the load started at this address; redirected, from one
  // of those asked for before it started (WebKit does not say which, nor
  // which frame: any of them the window's own counts).
  return std::ranges::any_of(load_, [&](const Asked& asked) {
    return asked.by_window && (load_redirected_ || same_address(asked.request.url, url));
  });
}

PageRequest NavigationGuard::asked_for(const std::string& url) const {
  for (const auto& asked : asked_ | std::views::reverse) {
    if (asked.request.url == url) return asked.request;
  }
  return PageRequest{url};
}

std::optional<PageRequest> NavigationGuard::refused_at(const std::string& url) const {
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

}  // namespace tolm::platform
