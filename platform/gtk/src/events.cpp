#include <algorithm>

#include "quellbox/gtk/desktop.h"

namespace quellbox::gtk {
namespace {

// Invalid UTF-8 in a payload (a file name from an old disk, say) becomes
// U+FFFD rather than stopping the event.
std::string json_text(const nlohmann::ordered_json& payload) {
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void WebViewEvents::call_page(WebKitWebView* view, const std::string& event, const std::string& json) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "name", "s", event.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", json.c_str());
  webkit_web_view_call_async_javascript_function(
      view, "if (typeof window.__QUELLBOX_EVENT__ === 'function') window.__QUELLBOX_EVENT__(name, payload);", -1,
      g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

Outcome<> WebViewEvents::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (count_.load() == 0) return failure("no web view to send the event to");
  main_.post([this, event = std::string(event), json = json_text(payload)] {
    for (WebKitWebView* view : views_) call_page(view, event, json);
  });
  return {};
}

void WebViewEvents::emit_to(WebKitWebView* view, std::string_view event, const nlohmann::ordered_json& payload) {
  // Posted like every event, so events reach a page in the order they were sent.
  main_.post([this, view, event = std::string(event), json = json_text(payload)] {
    if (std::find(views_.begin(), views_.end(), view) != views_.end()) call_page(view, event, json);
  });
}

void WebViewEvents::add_view(WebKitWebView* view) {
  views_.push_back(view);
  ++count_;
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* self = static_cast<WebViewEvents*>(data);
                     std::erase(self->views_, WEBKIT_WEB_VIEW(widget));
                     self->count_ = self->views_.size();
                   }),
                   this);
}

}  // namespace quellbox::gtk
