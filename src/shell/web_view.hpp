// Small readers of a web view's state.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace quarn::shell {

// The address the view shows, empty before it has one.
inline std::string_view view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri == nullptr ? std::string_view() : std::string_view(uri);
}

}  // namespace quarn::shell
