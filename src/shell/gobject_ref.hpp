// Owning handles for the toolkit's reference-counted objects: each drops its one reference when
// it goes, so no path through the shell has to remember to.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace quarn::shell {

template <typename T>
struct Release {
  void operator()(T* p) const noexcept { g_object_unref(p); }
};
template <>
struct Release<gchar> {
  void operator()(gchar* p) const noexcept { g_free(p); }
};
template <>
struct Release<GBytes> {
  void operator()(GBytes* p) const noexcept { g_bytes_unref(p); }
};
template <>
struct Release<GError> {
  void operator()(GError* p) const noexcept { g_error_free(p); }
};
template <>
struct Release<SoupMessageHeaders> {
  void operator()(SoupMessageHeaders* p) const noexcept { soup_message_headers_unref(p); }
};
template <>
struct Release<WebKitSecurityOrigin> {
  void operator()(WebKitSecurityOrigin* p) const noexcept { webkit_security_origin_unref(p); }
};
template <>
struct Release<WebKitScriptMessageReply> {
  void operator()(WebKitScriptMessageReply* p) const noexcept {
    webkit_script_message_reply_unref(p);
  }
};
template <>
struct Release<WebKitApplicationInfo> {
  void operator()(WebKitApplicationInfo* p) const noexcept { webkit_application_info_unref(p); }
};

template <typename T>
using GRef = std::unique_ptr<T, Release<T>>;

// Takes over a reference the caller already owns (what a _new or _ref call returns).
template <typename T>
GRef<T> adopt(T* p) {
  return GRef<T>(p);
}

// Adds a reference of its own to an object someone else holds.
template <typename T>
GRef<T> add_ref(T* p) {
  return GRef<T>(static_cast<T*>(g_object_ref(p)));
}

}  // namespace quarn::shell
