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

// Same scheme, host and port: the document that sent a call is still the one
// the web view shows.
bool same_origin(std::string_view a, std::string_view b) {
  const auto x = base::parse_url(a);
  const auto y = base::parse_url(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

}  // namespace

void add_document_start_script(WebKitUserContentManager* content, const std::string& text,
                               WebKitUserContentInjectedFrames frames, const char* world) {
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(text.c_str(), frames,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(text.c_str(), frames,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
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
  add_document_start_script(content, scripts.bridge_script);
  add_document_start_script(content, scripts.relay_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                            kBridgeWorld);
  // The window's label for the page scripts, then the scripts themselves.
  add_document_start_script(
      content,
      fmt::format(
          "Object.defineProperty(window,'__TOLM_WINDOW__',{{value:Object.freeze({{label:{}}})}});",
          base::script_literal(base::Json(label))));
  for (const auto& text : page_scripts) add_document_start_script(content, text);
  return {};
}

namespace {

// The length of a string value, read without converting it.
double js_length(JSCValue* value) {
  g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
  return length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
}

// The first `count` characters of a string value, converted alone.
std::string js_prefix(JSCValue* value, int count) {
  g_autoptr(JSCValue) prefix =
      jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT, count, G_TYPE_NONE);
  if (prefix == nullptr || !jsc_value_is_string(prefix)) return {};
  g_autofree gchar* text = jsc_value_to_string(prefix);
  return text != nullptr ? std::string(text) : std::string();
}

void answer_relay(WebKitWebView* view, std::uint64_t call_id, bool more) {
  const std::string script = relay_reply_script(call_id, more);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

std::optional<InvokeMessage> read_bridge_message(WebKitJavascriptResult* result,
                                                 WebKitWebView* view, const std::string& label,
                                                 const std::string& shown_url, CallPieces& pieces) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  if (js_length(value) > static_cast<double>(kMaxRelayMessageChars)) {
    // Never converted whole: its head names the call to refuse.
    const auto id = unreadable_message_id(js_prefix(value, static_cast<int>(kMaxHeadBytes)));
    if (!id) return std::nullopt;
    answer_relay(view, *id, false);
    InvokeMessage refused;
    refused.call_id = *id;
    refused.window_label = label;
    refused.refusal = unread_call_text("bridge message: bad message");
    return refused;
  }
  g_autofree gchar* text = jsc_value_to_string(value);
  auto taken = pieces.take(text);
  if (taken.reply) answer_relay(view, taken.reply->first, taken.reply->second);
  if (!taken.call) return std::nullopt;
  InvokeMessage& message = *taken.call;
  message.window_label = label;
  if (!message.refusal.empty()) return std::move(message);
  // The caller is judged by the address the window shows, not the page's
  // word; a call that crossed a navigation belongs to a document no longer
  // shown.
  message.page_url = shown_url;
  if (!same_origin(message.origin, shown_url)) message.top_level = false;
  return std::move(message);
}

}  // namespace tolm::platform
