#include "shell/gtk/gtk_web_context.hpp"

#include <atomic>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/url.hpp"

namespace tolm::platform {

namespace {

std::atomic<const AssetProvider*>& packaged_provider() {
  static std::atomic<const AssetProvider*> provider{nullptr};
  return provider;
}

void serve_packaged(WebKitURISchemeRequest* request, gpointer) {
  const AssetProvider* provider = packaged_provider().load();
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (provider != nullptr && *provider && path != nullptr) asset = (*provider)(path);
  if (!asset) {
    g_autoptr(GError) error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  g_autoptr(GBytes) bytes = g_bytes_new(asset->body.data(), asset->body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   asset->content_type.c_str());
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
// are left alone. The rules' expressions have no alternatives: one rule per
// way an address may go on after its allowed start.
std::string top_level_rules(const WindowSpec::TopLevelScope& scope) {
  const auto trigger = [](std::string filter) {
    return base::Json{{"url-filter", std::move(filter)},
                      {"resource-type", base::Json::array({"document"})},
                      {"load-context", base::Json::array({"top-frame"})}};
  };
  base::Json rules = base::Json::array();
  rules.push_back({{"trigger", trigger("^https?:")}, {"action", {{"type", "block"}}}});
  std::vector<std::string> starts = {"^" + rule_literal(scope.origin + scope.path)};
  if (scope.same_site) {
    if (const auto origin = base::parse_url(scope.origin)) {
      // The site's domain and every name below it, on any port.
      starts.push_back("^https://([^/?#@:]*\\.)?" + rule_literal(site_of(origin->host)) +
                       "(:[0-9]+)?" + rule_literal(scope.path));
    }
  }
  for (const auto& start : starts) {
    for (const char* end : {"$", "/", "\\?"}) {
      rules.push_back(
          {{"trigger", trigger(start + end)}, {"action", {{"type", "ignore-previous-rules"}}}});
    }
  }
  return base::dump_json(rules);
}

// Compiled rules are kept in the user's cache, one set per window label.
WebKitUserContentFilterStore* filter_store() {
  static WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(
      (base::xdg_cache_home() / base::kAppIdentifier / "content-filters").c_str());
  return store;
}

}  // namespace

std::string site_of(const std::string& host) {
  g_autoptr(GError) error = nullptr;
  const char* base = soup_tld_get_base_domain(host.c_str(), &error);
  return base != nullptr ? std::string(base) : host;
}

namespace {

// A user name (or password) before the host: the rules' patterns, written for
// the address as text, never let one pass.
bool names_a_user(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  const std::string_view authority =
      url.substr(start + 3, url.find_first_of("/?#", start + 3) - (start + 3));
  return authority.find('@') != std::string_view::npos;
}

}  // namespace

bool within_scope(const WindowSpec::TopLevelScope& scope, std::string_view url) {
  const auto parsed = base::parse_url(url);
  const auto origin = base::url_origin(url);
  const auto allowed = base::parse_url(scope.origin);
  if (!parsed || !origin || !allowed || names_a_user(url)) return false;
  // As the rules have it: the site's domain and every name below it.
  const std::string domain = site_of(allowed->host);
  const std::string_view host = parsed->host;
  const bool below = host == domain || (host.ends_with(domain) && host.size() > domain.size() &&
                                        host[host.size() - domain.size() - 1] == '.');
  const bool site =
      *origin == scope.origin || (scope.same_site && parsed->scheme == "https" && below);
  if (!site) return false;
  const std::string_view path = parsed->path;
  return scope.path.empty() || path == scope.path ||
         (path.starts_with(scope.path) && path[scope.path.size()] == '/');
}

void serve_packaged_pages(const AssetProvider* provider) {
  packaged_provider().store(provider);
  static const bool registered = [] {
    WebKitWebContext* context = webkit_web_context_get_default();
    const std::string scheme(kPackagedScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve_packaged, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return true;
  }();
  (void)registered;
}

void stop_serving_packaged_pages(const AssetProvider* provider) {
  packaged_provider().compare_exchange_strong(provider, nullptr);
}

void save_top_level_rules(const std::string& label, const WindowSpec::TopLevelScope& scope,
                          GAsyncReadyCallback done, gpointer data) {
  const std::string rules = top_level_rules(scope);
  g_autoptr(GBytes) bytes = g_bytes_new(rules.data(), rules.size());
  const std::string identifier = "window-" + label;
  webkit_user_content_filter_store_save(filter_store(), identifier.c_str(), bytes, nullptr, done,
                                        data);
}

WebKitUserContentFilter* finish_top_level_rules(GObject* source, GAsyncResult* result,
                                                GError** error) {
  return webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source),
                                                      result, error);
}

}  // namespace tolm::platform
