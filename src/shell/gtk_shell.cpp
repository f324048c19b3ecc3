#include "quarn/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cctype>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/text.hpp"
#include "quarn/shell/app_config.hpp"
#include "quarn/shell/asset_scope.hpp"
#include "quarn/shell/bridge.hpp"

namespace quarn::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* BRIDGE_HANDLER = "quarn";
constexpr const char* PAGE_SCHEME = "quarn";
constexpr const char* ASSET_SCHEME = "asset";

// Events reach the page through a function the page's event client defines; the event name
// and payload travel as arguments, never as script text.
constexpr const char* DISPATCH_EVENT_SCRIPT =
    "const dispatch = window.__quarnDispatchEvent;"
    "if (typeof dispatch === 'function') dispatch(event, JSON.parse(payload));";

template <typename T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFree<gchar>>;

std::string_view view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri == nullptr ? std::string_view() : std::string_view(uri);
}

// Percent-decoding that keeps the bytes as they are: a file name is bytes.
std::string percent_decode_bytes(std::string_view text) {
  GString_ decoded(g_uri_unescape_string(std::string(text).c_str(), nullptr));
  return decoded ? std::string(decoded.get()) : std::string();
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string body, int status,
                       const std::string& content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  const gsize size = body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A GTK pattern matching an extension in any letter case.
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::int64_t, std::string> listeners;  // event id -> event name
};

class GtkShell;

// One answer owed to the page, moved to the GTK thread when it is ready.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

struct Delivery {
  PendingReply pending;
  std::string envelope_json;
};

// The envelope goes to the page as its JSON text: a reply object handed across the window's
// processes arrives with its members reordered, and the page reads records in their order.
gboolean deliver_reply(gpointer raw) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(raw));
  JSCValue* value = jsc_value_new_string(d->pending.context, d->envelope_json.c_str());
  webkit_script_message_reply_return_value(d->pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(d->pending.reply);
  g_object_unref(d->pending.context);
  return G_SOURCE_REMOVE;
}

// Replies may be produced on any thread; they are always handed back on the GTK thread.
app::Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  return [pending](Result<ordered_json> outcome) {
    auto* d = new Delivery{pending, envelope_text(outcome)};
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_reply, d, nullptr);
  };
}

class GtkShell final : public app::Shell, public app::SetupContext, public AppHandle {
 public:
  GtkShell(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
      if (argv[i] != nullptr) args_.emplace_back(argv[i]);
    }
#ifdef QUARN_TEST_BUILD
    for (const auto& a : args_) automation_ = automation_ || a == "--automation";
    // Lets the end-to-end tests size the window below its minimum to see the narrow layout.
    for (const auto& a : args_) free_size_ = free_size_ || a == "--e2e-free-size";
    // Points the page's own sign-in requests at a fake share service on this machine.
    static const std::regex LOOPBACK_ORIGIN(R"(http://127\.0\.0\.1:[0-9]{1,5})");
    constexpr std::string_view SHARE_API = "--e2e-share-api=";
    for (const auto& a : args_) {
      if (!a.starts_with(SHARE_API)) continue;
      std::string origin = a.substr(SHARE_API.size());
      if (std::regex_match(origin, LOOPBACK_ORIGIN)) e2e_share_api_ = std::move(origin);
    }
#endif
  }

  ~GtkShell() override {
    if (SHELL == this) SHELL = nullptr;
    managed_.clear();
    serial_.reset();
    if (app_ != nullptr) g_object_unref(app_);
  }

  // --- configuration, in start-up order ---
  void add_file_dialog_service() override {
    dialogs_ = true;
  }
  void add_notification_service() override {
    notifications_ = true;
  }
  void set_setup(app::SetupStep step) override {
    setup_ = std::move(step);
  }
  void set_command_handler(
      std::function<app::CommandHandler(AppHandle&, runtime::SerialExecutor&)> make) override {
    make_commands_ = std::move(make);
  }

  Status build_configuration() override {
    config_ = build_app_config(embedded_assets(), embedded_script_hashes());
#ifdef QUARN_TEST_BUILD
    if (!e2e_share_api_.empty()) {
      for (auto& directive : config_.csp) {
        if (directive.name == "connect-src") directive.sources.push_back(e2e_share_api_);
      }
    }
#endif
    return ok();
  }

  Status build() override {
    if (!gtk_init_check(nullptr, nullptr)) return fail("Failed to initialize gtk");
    app_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    if (app_ == nullptr) return fail("Failed to create the application");
    serial_ = std::make_unique<runtime::SerialExecutor>();
    if (make_commands_) commands_ = make_commands_(*this, *serial_);
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->present();
                     }),
                     this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->on_event_) shell->on_event_(*shell, app::RunEvent::exit);
                     }),
                     this);
    return ok();
  }

  Status run(app::RunEventHandler on_event) override {
    on_event_ = std::move(on_event);
    // A request to end from outside is an exit request like closing the window.
    auto quit = +[](gpointer raw) -> gboolean {
      auto* shell = static_cast<GtkShell*>(raw);
      if (shell->on_event_) shell->on_event_(*shell, app::RunEvent::exit_requested);
      g_application_quit(G_APPLICATION(shell->app_));
      return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, quit, this);
    const guint intr = g_unix_signal_add(SIGINT, quit, this);
    // The toolkit never sees the program's arguments: they are start-up's alone.
    char* argv0[] = {const_cast<char*>(args_.empty() ? "quarn" : args_[0].c_str()), nullptr};
    g_application_run(G_APPLICATION(app_), 1, argv0);
    g_source_remove(term);
    g_source_remove(intr);
    return setup_result_;
  }

  // --- setup context ---
  std::optional<fs::path> resource_dir() const override {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    const fs::path dir = exe.parent_path();
    // Installed below a prefix's bin folder, resources live in {prefix}/lib/quarn.
    if (dir.filename() == "bin" && dir.has_parent_path()) {
      return dir.parent_path() / "lib" / config_.product_name;
    }
    return dir;
  }
  const std::vector<app::WindowEntry>& window_entries() const override {
    return config_.windows;
  }
  std::string config_name() const override {
    return std::string(CONFIG_NAME);
  }
  void manage(std::shared_ptr<void> state) override {
    managed_.push_back(std::move(state));
  }

  Status create_window(const app::WindowEntry& entry) override {
    if (!entry.data_dir) return fail("no profile folder");
    std::error_code ec;
    fs::create_directories(*entry.data_dir, ec);
    if (ec || !fs::is_directory(*entry.data_dir)) {
      return fail("profile folder " + entry.data_dir->string() + " cannot be used" +
                  (ec ? ": " + ec.message() : std::string()));
    }
    WebKitWebContext* context = make_context(*entry.data_dir);
    auto* w = new Window{entry.label, nullptr, nullptr, {}};
    windows_.push_back(w);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::quarn",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer raw) -> gboolean {
                       auto* win = static_cast<Window*>(raw);
                       return SHELL->on_message(*win, message, reply);
                     }),
                     w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER,
                                                                           nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content,
                                           "is-controlled-by-automation", automation_, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    configure_view(*w, entry);

    w->window = gtk_application_window_new(app_);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, entry.title.c_str());
    gtk_window_set_default_size(window, entry.width, entry.height);
    if (!free_size_ && (entry.min_width > 0 || entry.min_height > 0)) {
      GdkGeometry geometry{};
      geometry.min_width = entry.min_width;
      geometry.min_height = entry.min_height;
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (entry.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    paint_background(w->window, entry.background);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer raw) {
                       SHELL->on_window_destroyed(static_cast<Window*>(raw));
                     }),
                     w);
    gtk_widget_show_all(w->window);
    std::string start = std::string(PAGE_ORIGIN) + "/" + entry.url;
#ifdef QUARN_TEST_BUILD
    if (!e2e_share_api_.empty()) start += "?share-api=" + e2e_share_api_;
#endif
    webkit_web_view_load_uri(w->view, start.c_str());
    return ok();
  }

  // --- application handle ---
  void emit(std::string_view event, const json& payload) override {
    struct Emit {
      GtkShell* shell;
      std::string event;
      std::string payload;
    };
    auto* e = new Emit{this, std::string(event), to_json_text(payload)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer raw) -> gboolean {
          std::unique_ptr<Emit> e(static_cast<Emit*>(raw));
          e->shell->emit_now(e->event, e->payload);
          return G_SOURCE_REMOVE;
        },
        e, nullptr);
  }
  void allow_asset(const fs::path& path) override {
    assets_.allow(path);
  }
  void forbid_asset(const fs::path& path) override {
    assets_.forbid(path);
  }
  bool is_asset_allowed(const fs::path& path) const override {
    return assets_.is_allowed(path);
  }

  static inline GtkShell* SHELL = nullptr;

 private:
  void on_startup() {
    if (started_) return;
    started_ = true;
    setup_result_ = setup_ ? setup_(*this) : ok();
    // A failed setup is fatal: the loop ends and start-up reports the message.
    if (!setup_result_) g_application_quit(G_APPLICATION(app_));
  }

  void present() {
    for (auto* w : windows_) {
      if (w->window != nullptr) gtk_window_present(GTK_WINDOW(w->window));
    }
  }

  void on_window_destroyed(Window* w) {
    w->window = nullptr;
    w->view = nullptr;
    bool any_left = false;
    for (auto* other : windows_) any_left = any_left || other->window != nullptr;
    if (!any_left && on_event_) on_event_(*this, app::RunEvent::exit_requested);
  }

  WebKitWebContext* make_context(const fs::path& profile) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", profile.c_str(), "base-cache-directory", (profile / "cache").c_str(),
        nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        context, PAGE_SCHEME,
        +[](WebKitURISchemeRequest* request, gpointer) { SHELL->serve_page(request); }, nullptr,
        nullptr);
    webkit_web_context_register_uri_scheme(
        context, ASSET_SCHEME,
        +[](WebKitURISchemeRequest* request, gpointer) { SHELL->serve_asset(request); }, nullptr,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_security_manager_register_uri_scheme_as_secure(security, ASSET_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ASSET_SCHEME);
    if (notifications_) {
      allow_page_notices(context);
      // WebKit asks again whenever a web process starts.
      g_signal_connect(context, "initialize-notification-permissions",
                       G_CALLBACK(+[](WebKitWebContext* c, gpointer) { allow_page_notices(c); }),
                       nullptr);
    }
#ifdef QUARN_TEST_BUILD
    if (automation_) enable_automation(context);
#endif
    return context;
  }

  // The page's own notices are allowed from the start: the desktop asks no consent for them.
  static void allow_page_notices(WebKitWebContext* context) {
    const std::string page = std::string(PAGE_ORIGIN) + "/";
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(page.c_str());
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
  }

#ifdef QUARN_TEST_BUILD
  void enable_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "quarn");
                       webkit_application_info_set_version(info, 0, 1, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(
                           session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                             for (auto* w : SHELL->windows_) {
                               if (w->view != nullptr) return w->view;
                             }
                             return nullptr;
                           }),
                           nullptr);
                     }),
                     nullptr);
  }
#endif

  void configure_view(Window& w, const app::WindowEntry& entry) {
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
#ifdef QUARN_TEST_BUILD
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GdkRGBA colour{entry.background[0] / 255.0, entry.background[1] / 255.0,
                   entry.background[2] / 255.0, entry.background[3] / 255.0};
    webkit_web_view_set_background_color(w.view, &colour);

    g_signal_connect(w.view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       return decide_policy(decision, type);
                     }),
                     nullptr);
    // window.open and target=_blank create nothing.
    g_signal_connect(w.view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(w.view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request,
                                    gpointer) -> gboolean {
                       // Only the page's own notices may be allowed; nothing else is granted.
                       if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
                           SHELL->notifications_ && is_own_page(view_uri(view))) {
                         webkit_permission_request_allow(request);
                       } else {
                         webkit_permission_request_deny(request);
                       }
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(
        w.view, "show-notification",
        G_CALLBACK(+[](WebKitWebView* view, WebKitNotification* n, gpointer) -> gboolean {
          if (SHELL->notifications_ && is_own_page(view_uri(view))) {
            SHELL->notify(webkit_notification_get_title(n), webkit_notification_get_body(n));
          }
          return TRUE;
        }),
        nullptr);
    g_signal_connect(w.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer raw) {
                       auto* win = static_cast<Window*>(raw);
                       if (win->window != nullptr) gtk_widget_destroy(win->window);
                     }),
                     &w);
  }

  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string_view target = uri == nullptr ? std::string_view() : uri;
    // Only the page's own origin loads; a dropped file or a link goes nowhere. about:blank is
    // the empty start of an automated session.
    if (is_own_page(target) || target == "about:blank") {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void paint_background(GtkWidget* window, const std::array<std::uint8_t, 4>& rgba) {
    const std::string css = "window { background-color: rgba(" + std::to_string(rgba[0]) + "," +
                            std::to_string(rgba[1]) + "," + std::to_string(rgba[2]) + "," +
                            std::to_string(rgba[3] / 255.0) + "); }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  // --- the page scheme ---
  void serve_page(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_own_page(uri)) return finish_not_found(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    auto key = find_asset_key(config_.assets, raw_path == nullptr ? "" : raw_path);
    if (!key) return finish_not_found(request);
    const EmbeddedAsset* asset = nullptr;
    for (const auto& a : config_.assets) {
      if (a.key == *key) asset = &a;
    }
    auto body = decode_brotli(asset->brotli);
    if (!body) return finish_not_found(request);
    std::vector<std::pair<std::string, std::string>> headers;
    if (key->ends_with(".html"))
      headers.emplace_back("Content-Security-Policy", served_policy(config_));
    const std::string type = content_type_for(raw_path == nullptr ? "" : raw_path, *body);
    finish_with_bytes(request, std::move(*body), 200, type, headers);
  }

  // --- the asset scheme: only files in the allow-set, everything else 403 ---
  void serve_asset(WebKitURISchemeRequest* request) {
    const std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Origin", std::string(PAGE_ORIGIN)}};
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(ASSET_ORIGIN) + "/";
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!uri.starts_with(prefix) || view == nullptr || !is_own_page(view_uri(view))) {
      return finish_with_bytes(request, "", 403, "text/plain", cors);
    }
    std::string_view encoded = uri.substr(prefix.size());
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    const fs::path path = percent_decode_bytes(encoded);
    struct stat st {};
    if (!path.is_absolute() || !assets_.is_allowed(path) || ::stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      return finish_with_bytes(request, "", 403, "text/plain", cors);
    }
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    if (stream == nullptr) return finish_with_bytes(request, "", 403, "text/plain", cors);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(st.st_size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response,
                                                asset_type(path.extension().string()).c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : cors)
      soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static std::string asset_type(const std::string& extension) {
    std::string ext = text::ascii_lower(extension);
    if (ext == ".mp3") return "audio/mpeg";
    if (ext == ".ogg") return "audio/ogg";
    if (ext == ".wav") return "audio/wav";
    return content_type_for(ext, "x");
  }

  // --- the command bridge ---
  gboolean on_message(Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
    app::Reply answer = make_reply(reply, message);
    GString_ text(jsc_value_to_json(message, 0));
    auto call = parse_bridge_call(text ? text.get() : "");
    if (!call) {
      answer(fail(call.error()));
      return TRUE;
    }
    const bool own = w.view != nullptr && is_own_page(view_uri(w.view));
    if (is_shell_command(call->cmd)) {
      if (auto allowed = check_shell_command(config_, call->cmd, w.label, own); !allowed) {
        answer(fail(allowed.error()));
        return TRUE;
      }
      try {
        shell_command(w, *call, answer);
      } catch (const std::exception& ex) {
        // A mistyped member of the options; no exception may unwind into the toolkit.
        answer(fail("invalid args for command `" + call->cmd + "`: " + ex.what()));
      }
      return TRUE;
    }
    if (!own) {
      answer(fail("Command " + call->cmd + " not allowed by ACL"));
      return TRUE;
    }
    const std::string name = call->cmd;
    if (!commands_ || !commands_(name, std::move(call->args), answer)) {
      answer(fail(app::not_found_message(name)));
    }
    return TRUE;
  }

  void shell_command(Window& w, const BridgeCall& call, app::Reply answer) {
    const std::string& cmd = call.cmd;
    if (cmd == "plugin:event|listen") {
      auto event = call.args.find("event");
      if (event == call.args.end() || !event->is_string()) {
        return answer(fail("invalid args `event` for command `listen`"));
      }
      const std::int64_t id = next_listener_++;
      w.listeners[id] = event->get<std::string>();
      return answer(ordered_json(id));
    }
    if (cmd == "plugin:event|unlisten") {
      auto id = call.args.find("eventId");
      if (id == call.args.end() || !id->is_number_integer()) {
        return answer(fail("invalid args `eventId` for command `unlisten`"));
      }
      w.listeners.erase(id->get<std::int64_t>());
      return answer(ordered_json(nullptr));
    }
    if (dialogs_ && (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save")) {
      return open_dialog(w, cmd == "plugin:dialog|save", call.args.value("options", json::object()),
                         std::move(answer));
    }
    if (notifications_) {
      if (cmd == "plugin:notification|is_permission_granted") return answer(ordered_json(true));
      if (cmd == "plugin:notification|request_permission") return answer(ordered_json("granted"));
      if (cmd == "plugin:notification|notify") {
        const json options = call.args.value("options", json::object());
        if (!options.is_object())
          return answer(fail("invalid args `options` for command `notify`"));
        notify(options.value("title", ""), options.value("body", ""));
        return answer(ordered_json(nullptr));
      }
    }
    // Granted but not offered by this shell: refused, never silently accepted.
    answer(fail(app::not_found_message(cmd)));
  }

  void notify(const char* title, const char* body) {
    GNotification* n = g_notification_new(title != nullptr ? title : "");
    if (body != nullptr && *body != '\0') g_notification_set_body(n, body);
    g_application_send_notification(G_APPLICATION(app_), nullptr, n);
    g_object_unref(n);
  }
  void notify(const std::string& title, const std::string& body) {
    notify(title.c_str(), body.c_str());
  }

  struct DialogRequest {
    app::Reply answer;
    bool multiple;
  };

  void open_dialog(Window& w, bool save, const json& options, app::Reply answer) {
    if (!options.is_object()) return answer(fail("invalid args `options` for command `dialog`"));
    const bool directory = options.value("directory", false);
    const bool multiple = !save && options.value("multiple", false);
    const GtkFileChooserAction action =
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    // Everything is read before any dialog exists, so a mistyped member leaves nothing behind.
    const std::string title = options.value("title", "");
    const std::string default_path = options.value("defaultPath", "");
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    if (auto list = options.find("filters"); list != options.end() && list->is_array()) {
      for (const auto& f : *list) {
        if (!f.is_object()) continue;
        std::vector<std::string> patterns;
        for (const auto& ext : f.value("extensions", json::array())) {
          if (ext.is_string()) patterns.push_back(any_case_pattern(ext.get<std::string>()));
        }
        filters.emplace_back(f.value("name", ""), std::move(patterns));
      }
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                    w.window != nullptr ? GTK_WINDOW(w.window) : nullptr, action,
                                    save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& [name, patterns] : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& pattern : patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!default_path.empty()) {
      const fs::path p(default_path);
      if (save) {
        if (p.has_parent_path())
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else if (std::error_code ec; fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, p.c_str());
      }
    }
    auto* pending = new DialogRequest{std::move(answer), multiple};
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer raw) {
                       std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(raw));
                       req->answer(dialog_choice(GTK_FILE_CHOOSER(d), response, req->multiple));
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static Result<ordered_json> dialog_choice(GtkFileChooser* chooser, gint response, bool multiple) {
    if (response != GTK_RESPONSE_ACCEPT) return ordered_json(nullptr);
    ordered_json chosen = ordered_json::array();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    bool valid = true;
    for (GSList* n = names; n != nullptr; n = n->next) {
      const std::string name = static_cast<const char*>(n->data);
      // A path that is not UTF-8 cannot cross to the page unaltered, so it is refused.
      if (!text::is_valid_utf8(name)) valid = false;
      chosen.push_back(name);
    }
    g_slist_free_full(names, g_free);
    if (!valid) return fail("The chosen path is not valid UTF-8");
    if (chosen.empty()) return ordered_json(nullptr);
    if (multiple) return chosen;
    return chosen.front();
  }

  void emit_now(const std::string& event, const std::string& payload) {
    for (auto* w : windows_) {
      if (w->view == nullptr) continue;
      bool listening = false;
      for (const auto& [id, name] : w->listeners) listening = listening || name == event;
      if (!listening) continue;
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
      g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
      webkit_web_view_call_async_javascript_function(w->view, DISPATCH_EVENT_SCRIPT, -1,
                                                     g_variant_builder_end(&builder), nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
    }
  }

  std::vector<std::string> args_;
  bool automation_ = false;
  bool free_size_ = false;
  std::string e2e_share_api_{};  // test builds only
  bool dialogs_ = false;
  bool notifications_ = false;
  bool started_ = false;
  AppConfig config_;
  app::SetupStep setup_;
  std::function<app::CommandHandler(AppHandle&, runtime::SerialExecutor&)> make_commands_;
  app::CommandHandler commands_;
  app::RunEventHandler on_event_;
  Status setup_result_ = ok();
  GtkApplication* app_ = nullptr;
  std::unique_ptr<runtime::SerialExecutor> serial_;
  AssetScope assets_;
  std::vector<std::shared_ptr<void>> managed_;
  std::vector<Window*> windows_;  // live as long as the process; WebKit signals point at them
  std::int64_t next_listener_ = 1;
};

}  // namespace

std::unique_ptr<app::Shell> make_gtk_shell(int argc, char** argv) {
  auto shell = std::make_unique<GtkShell>(argc, argv);
  // The toolkit's C callbacks reach the one shell of the process through this.
  GtkShell::SHELL = shell.get();
  return shell;
}

}  // namespace quarn::shell
