#include "shell/gtk/gtk_invoke_bridge.hpp"

#include <string_view>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text_escape.hpp"
#include "base/url.hpp"

namespace tolm::platform {

namespace {

// The script world of the relay: page code never runs in it.
constexpr const char* kBridgeWorld = "tolm-bridge";
constexpr const char* kMessageHandler = "tolm";

void add_script(WebKitUserContentManager* content, const std::string& text, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Same scheme, host and port: the document that sent a call is still the one
// the web view shows.
bool same_origin(std::string_view a, std::string_view b) {
  const auto x = base::parse_url(a);
  const auto y = base::parse_url(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

}  // namespace

void add_document_start_script(WebKitUserContentManager* content, const std::string& text) {
  add_script(content, text, nullptr);
}

Status install_bridge(WebKitUserContentManager* content, const GtkDesktopOptions& scripts,
                      const std::string& label, const std::vector<std::string>& page_scripts,
                      BridgeMessageCallback on_message, gpointer data) {
  const std::string signal = fmt::format("script-message-received::{}", kMessageHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), data);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(
          content, kMessageHandler, kBridgeWorld)) {
    return fail("не удалось подключить мост команд");
  }
  add_script(content, scripts.bridge_script, nullptr);
  add_script(content, scripts.relay_script, kBridgeWorld);
  // The window's label for the page scripts, then the scripts themselves.
  add_script(
      content,
      fmt::format(
          "Object.defineProperty(window,'__TOLM_WINDOW__',{{value:Object.freeze({{label:{}}})}});",
          base::script_literal(base::Json(label))),
      nullptr);
  for (const auto& text : page_scripts) add_script(content, text, nullptr);
  return {};
}

std::optional<InvokeMessage> read_bridge_message(WebKitJavascriptResult* result,
                                                 WebKitWebView* view, const std::string& label,
                                                 CallPieces& pieces) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  g_autofree gchar* text = jsc_value_to_string(value);
  auto taken = pieces.take(text);
  if (taken.reply) {
    const std::string script = relay_reply_script(taken.reply->first, taken.reply->second);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
  }
  if (!taken.call) return std::nullopt;
  InvokeMessage& message = *taken.call;
  message.window_label = label;
  if (!message.refusal.empty()) return std::move(message);
  const char* shown = webkit_web_view_get_uri(view);
  // A call that crossed a navigation belongs to a document no longer shown.
  if (shown == nullptr || !same_origin(message.page_url, shown)) message.top_level = false;
  return std::move(message);
}

}  // namespace tolm::platform
