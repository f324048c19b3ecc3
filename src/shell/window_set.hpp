// The program's windows: each a GTK window holding one web view, with the events its page
// listens to. A window's record is freed when the window is destroyed.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gobject_ref.hpp"
#include "quarn/shell/bridge.hpp"
#include "quarn/shell/shell_commands.hpp"

namespace quarn::shell {

class WindowSet;

struct Window {
  WindowSet* owner = nullptr;  // set when the set takes the window
  std::string label;
  GtkWidget* window = nullptr;             // the toolkit's; destroyed with its window
  WebKitWebView* view = nullptr;           // inside window
  GRef<WebKitUserContentManager> content;  // where the page's bridge messages arrive
  EventListeners listeners;
  // Shared with the replies still on their way, which may outlive the window.
  std::shared_ptr<LongReplies> long_replies = std::make_shared<LongReplies>();
};

class WindowSet {
 public:
  using MessageHandler = std::function<void(Window&, JSCValue*, WebKitScriptMessageReply*)>;

  // on_message answers the page's bridge messages; on_last_closed runs when no window is left.
  WindowSet(MessageHandler on_message, std::function<void()> on_last_closed)
      : on_message_(std::move(on_message)), on_last_closed_(std::move(on_last_closed)) {}
  // Destroys the windows still open, without telling anyone.
  ~WindowSet();
  WindowSet(const WindowSet&) = delete;
  WindowSet& operator=(const WindowSet&) = delete;

  // Takes a window whose view and content manager exist, and watches it: bridge messages, the
  // page closing itself, the window going.
  Window& add(std::unique_ptr<Window> record);

  void present() const;
  // The first window's view, the one an automated session drives.
  WebKitWebView* first_view() const;
  // Hands the event to every page that listens to it.
  void emit(const std::string& event, const std::string& payload) const;
  // Loads every window showing the program's own page again, at the address it shows.
  void reload_own_pages() const;

 private:
  static void stop_watching(Window& w);
  void forget(Window* w);

  MessageHandler on_message_;
  std::function<void()> on_last_closed_;
  std::vector<std::unique_ptr<Window>> windows_;
};

}  // namespace quarn::shell
