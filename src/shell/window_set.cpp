/*
 * Keeps the program's open windows and carries traffic between them and the rest of the shell.
 * Adding a window connects its signals with the record's address as callback data; bridge messages
 * then go to the set's handler, and a page that closes itself destroys its GTK window. That
 * destruction leads to the record being dropped, and the last one to go triggers the last-closed
 * callback. Events travel the other way, into pages that listen for them.
 */
#include "window_set.hpp"

#include <algorithm>

#include "web_view.hpp"

namespace quarn::shell {
namespace {

// Events reach the page through a function the page's event client defines; the event name
// and payload travel as arguments, never as script text.
constexpr const char* DISPATCH_EVENT_SCRIPT =
    "const dispatch = window.__quarnDispatchEvent;"
    "if (typeof dispatch === 'function') dispatch(event, JSON.parse(payload));";

}  // namespace

WindowSet::~WindowSet() {
  // The handlers must go before the widget does: otherwise "destroy" would call forget, which
  // erases from windows_ during this loop and could run on_last_closed_.
  for (const auto& w : windows_) {
    stop_watching(*w);
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
}

Window& WindowSet::add(std::unique_ptr<Window> record) {
  Window& w = *record;
  w.owner = this;
  // The vector owns a pointer to the record, so w and the &w given to the signals stay valid when
  // the vector grows.
  windows_.push_back(std::move(record));
  g_signal_connect(w.content.get(), "script-message-with-reply-received::quarn",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer raw) -> gboolean {
                     auto* win = static_cast<Window*>(raw);
                     win->owner->on_message_(*win, message, reply);
                     // TRUE tells WebKit that the message is handled and its reply is taken care
                     // of.
                     return TRUE;
                   }),
                   &w);
  g_signal_connect(w.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer raw) {
                     auto* win = static_cast<Window*>(raw);
                     if (win->window != nullptr) gtk_widget_destroy(win->window);
                   }),
                   &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer raw) {
                     auto* win = static_cast<Window*>(raw);
                     // This frees the record, so win must not be used after it.
                     win->owner->forget(win);
                   }),
                   &w);
  return w;
}

void WindowSet::stop_watching(Window& w) {
  g_signal_handlers_disconnect_by_data(w.content.get(), &w);
  if (w.view != nullptr) g_signal_handlers_disconnect_by_data(w.view, &w);
  if (w.window != nullptr) g_signal_handlers_disconnect_by_data(w.window, &w);
}

void WindowSet::forget(Window* w) {
  // Disconnecting comes first because the erase below frees the record that the handlers hold as
  // their data.
  stop_watching(*w);
  std::erase_if(windows_, [w](const auto& owned) { return owned.get() == w; });
  if (windows_.empty() && on_last_closed_) on_last_closed_();
}

void WindowSet::present() const {
  for (const auto& w : windows_) gtk_window_present(GTK_WINDOW(w->window));
}

WebKitWebView* WindowSet::first_view() const {
  return windows_.empty() ? nullptr : windows_.front()->view;
}

void WindowSet::reload_own_pages() const {
  for (const auto& w : windows_) {
    if (w->view != nullptr && is_own_page(view_uri(w->view))) webkit_web_view_reload(w->view);
  }
}

void WindowSet::emit(const std::string& event, const std::string& payload) const {
  for (const auto& w : windows_) {
    if (!w->listeners.listens_to(event)) continue;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The payload must be JSON text, since the script parses it. The -1 means the script ends at
    // its null byte.
    webkit_web_view_call_async_javascript_function(w->view, DISPATCH_EVENT_SCRIPT, -1,
                                                   g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace quarn::shell
