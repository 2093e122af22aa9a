#include "shell/gtk/gtk_web_context.hpp"

#include <atomic>
#include <string_view>

#include "base/json.hpp"
#include "base/paths.hpp"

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

}  // namespace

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
