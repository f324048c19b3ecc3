// Desktop notifications for the page: the page's own notices are allowed from the start (the
// desktop asks no consent for them) and shown through the application.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace quarn::shell {

class Notifications {
 public:
  explicit Notifications(GApplication* app) : app_(app) {}
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  void notify(const char* title, const char* body) const;
  void notify(const std::string& title, const std::string& body) const {
    notify(title.c_str(), body.c_str());
  }

  // Grants the page's origin in `context`, now and whenever a web process starts.
  static void allow_in(WebKitWebContext* context);
  // Lets the page's own notices through `view` and refuses every other permission. With no
  // service, every permission is refused and notices go nowhere.
  static void watch(WebKitWebView* view, const Notifications* service);

 private:
  GApplication* app_;  // owned by the shell
};

}  // namespace quarn::shell
