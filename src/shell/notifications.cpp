/*
 * Passes the page's web notices on to the desktop as GNotifications sent through the GApplication.
 * Permission is settled on two levels: allow_in seeds the web context with the page's origin, and
 * watch answers the requests and notices of a single view. Both handlers in watch look at the
 * view's address at that moment, so a view that has moved to a foreign address gets neither
 * permission nor notices.
 */
#include "notifications.hpp"

#include "gobject_ref.hpp"
#include "quarn/shell/app_config.hpp"
#include "quarn/shell/bridge.hpp"
#include "web_view.hpp"

namespace quarn::shell {
namespace {

void allow_page_origin(WebKitWebContext* context) {
  const std::string page = std::string(PAGE_ORIGIN) + "/";
  // `origin` keeps ownership; the list borrows the pointer, so g_list_free releases just the
  // links.
  const GRef<WebKitSecurityOrigin> origin(webkit_security_origin_new_for_uri(page.c_str()));
  GList* allowed = g_list_append(nullptr, origin.get());
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
}

}  // namespace

void Notifications::notify(const char* title, const char* body) const {
  const auto n = adopt(g_notification_new(title != nullptr ? title : ""));
  if (body != nullptr && *body != '\0') g_notification_set_body(n.get(), body);
  // Sent without an id, so a later notice does not replace an earlier one.
  g_application_send_notification(app_, nullptr, n.get());
}

void Notifications::allow_in(WebKitWebContext* context) {
  allow_page_origin(context);
  // WebKit asks again whenever a web process starts.
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* c, gpointer) { allow_page_origin(c); }),
                   nullptr);
}

void Notifications::watch(WebKitWebView* view, const Notifications* service) {
  auto* data = const_cast<Notifications*>(service);
  g_signal_connect(
      view, "permission-request",
      G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* request, gpointer raw) -> gboolean {
        // Only the page's own notices may be allowed; nothing else is granted.
        if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && raw != nullptr &&
            is_own_page(view_uri(v))) {
          webkit_permission_request_allow(request);
        } else {
          webkit_permission_request_deny(request);
        }
        return TRUE;
      }),
      data);
  g_signal_connect(
      view, "show-notification",
      G_CALLBACK(+[](WebKitWebView* v, WebKitNotification* n, gpointer raw) -> gboolean {
        const auto* self = static_cast<const Notifications*>(raw);
        if (self != nullptr && is_own_page(view_uri(v))) {
          self->notify(webkit_notification_get_title(n), webkit_notification_get_body(n));
        }
        // TRUE marks the notice as handled even when it was dropped; with FALSE WebKit would go on
        // to show it itself.
        return TRUE;
      }),
      data);
}

}  // namespace quarn::shell
