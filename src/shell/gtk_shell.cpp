#include "quarn/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "dialogs.hpp"
#include "gobject_ref.hpp"
#include "notifications.hpp"
#include "quarn/audio/audio_stream.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/shell/app_config.hpp"
#include "quarn/shell/asset_scope.hpp"
#include "quarn/shell/bridge.hpp"
#include "quarn/shell/sandbox.hpp"
#include "quarn/shell/shell_commands.hpp"
#include "schemes.hpp"
#include "web_view.hpp"
#include "window_set.hpp"

namespace quarn::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* BRIDGE_HANDLER = "quarn";

// One answer owed to the page. Its references are dropped on the GTK thread only, once the
// answer has been handed over.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::weak_ptr<LongReplies> long_replies;
};

// Text goes to the page as a string: JSC takes its own copy of the bytes, which need no ending.
void return_text(WebKitScriptMessageReply* reply, JSCContext* context, std::string_view text) {
  const auto bytes = adopt(g_bytes_new_static(text.data(), text.size()));
  const auto value = adopt(jsc_value_new_string_from_bytes(context, bytes.get()));
  webkit_script_message_reply_return_value(reply, value.get());
}

// Answers the reply owed to the page, and drops its references; on the GTK thread only.
void return_pending(const PendingReply& pending, std::string_view text) {
  const GRef<WebKitScriptMessageReply> reply(pending.reply);
  const GRef<JSCContext> context(pending.context);
  return_text(reply.get(), context.get(), text);
}

// Runs `work` on the GTK thread, in the order of the calls.
void on_toolkit_thread(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer raw) -> gboolean {
        std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(raw));
        (*work)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), nullptr);
}

// Writes a written answer on the thread that gives it, and hands it to the page a part at a
// time as it is written: the notice first, then every part, then its end.
void stream_reply(const PendingReply& pending, const app::Answer::Writer& write,
                  std::size_t part_size) {
  const std::uint64_t id = next_reply_id();
  on_toolkit_thread([pending, id] {
    if (const auto long_replies = pending.long_replies.lock()) long_replies->open(id);
    return_pending(pending, parts_notice(id));
  });
  const auto send = [&](std::string part) {
    on_toolkit_thread([replies = pending.long_replies, id, part = std::move(part)]() mutable {
      if (const auto long_replies = replies.lock()) long_replies->add(id, std::move(part));
    });
  };
  TextOut out{R"({"ok":true,"value":)", part_size + 1, [&](std::string& text) {
                for (auto& part : take_whole_parts(text, part_size)) send(std::move(part));
              }};
  Status written = ok();
  try {
    written = write(out);
  } catch (const std::exception& ex) {
    written = fail(ex.what());
  }
  if (written) {
    out.text += '}';
    for (const auto part : cut_into_parts(out.text, part_size)) send(std::string(part));
  }
  on_toolkit_thread([replies = pending.long_replies, id, written] {
    if (const auto long_replies = replies.lock()) long_replies->end(id, written);
  });
}

// Replies may be produced on any thread; they are always handed back on the GTK thread.
app::Reply make_reply(const Window& w, WebKitScriptMessageReply* reply, JSCValue* message) {
  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), w.long_replies};
  const std::size_t part_size = w.long_replies->part_size();
  return [pending, part_size](app::Answer answer) {
    if (const auto* write = answer.writer()) return stream_reply(pending, *write, part_size);
    // The envelope goes to the page as its JSON text: a reply object handed across the
    // window's processes arrives with its members reordered, and the page reads records in
    // their order.
    on_toolkit_thread([pending, text = envelope_text(answer)]() mutable {
      // A window that is gone takes no parts any more; its page has gone with it.
      const auto long_replies = pending.long_replies.lock();
      return_pending(pending, long_replies ? long_replies->hand_over(std::move(text)) : text);
    });
  };
}

// Answers the page's request for one part of a long reply with the part's text, once written.
void answer_part(Window& w, const json& args, WebKitScriptMessageReply* reply, JSCValue* message) {
  const auto id = args.find("id");
  const auto index = args.find("index");
  if (id == args.end() || !id->is_string() || index == args.end() || !index->is_number_unsigned()) {
    return webkit_script_message_reply_return_error_message(reply, "The part request is malformed");
  }
  auto held =
      std::make_shared<GRef<WebKitScriptMessageReply>>(webkit_script_message_reply_ref(reply));
  auto context =
      std::make_shared<GRef<JSCContext>>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
  w.long_replies->ask(id->get<std::string>(), index->get<std::uint64_t>(),
                      [held, context](Result<std::string_view> part) {
                        if (!part) {
                          return webkit_script_message_reply_return_error_message(
                              held->get(), part.error().message().c_str());
                        }
                        return_text(held->get(), context->get(), *part);
                      });
}

void paint_background(GtkWidget* window, const std::array<std::uint8_t, 4>& rgba) {
  const std::string css = "window { background-color: rgba(" + std::to_string(rgba[0]) + "," +
                          std::to_string(rgba[1]) + "," + std::to_string(rgba[2]) + "," +
                          std::to_string(rgba[3] / 255.0) + "); }";
  const auto provider = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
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

#ifdef QUARN_TEST_BUILD
// The answer a test left for the next dialog; each answer serves one dialog.
Result<ordered_json> stand_in_dialog_answer(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return ordered_json(nullptr);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ignored;
  fs::remove(file, ignored);
  try {
    return ordered_json::parse(text);
  } catch (const std::exception& ex) {
    return fail(std::string("The test's dialog answer is not JSON: ") + ex.what());
  }
}
#endif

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
    // The windows go first: their pages reach into everything below.
    windows_.reset();
    managed_.clear();
    serial_.reset();
    notifications_.reset();
  }

  // --- configuration, in start-up order ---
  void add_file_dialog_service() override { offer_.dialogs = true; }
  void add_notification_service() override { offer_.notifications = true; }
  void set_setup(app::SetupStep step) override { setup_ = std::move(step); }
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
    // The desktop groups the windows with the program's desktop entry by this name: the X11
    // window class, the Wayland application id and the entry's StartupWMClass all are the
    // application id.
    g_set_prgname(config_.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail("Failed to initialize gtk");
    // Set after the toolkit's own start, which would capitalise the name.
    gdk_set_program_class(config_.identifier.c_str());
    set_default_icon();
    choose_sandbox();
    app_ = adopt(gtk_application_new(config_.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
    if (!app_) return fail("Failed to create the application");
    if (offer_.notifications) {
      notifications_ = std::make_unique<Notifications>(G_APPLICATION(app_.get()));
    }
    offer_.package = PackageInfo{config_.product_name, config_.version};
    shell_commands_ = shell_command_table(offer_);
    windows_ = std::make_unique<WindowSet>(
        [this](Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
          on_message(w, message, reply);
        },
        [this] {
          if (on_event_) on_event_(*this, app::RunEvent::exit_requested);
        });
    // A page served while the audio server could not start has a policy that names no audio
    // address; once a later registration starts the server, such a page is loaded again so
    // that its policy names the port. (No engine call changes a shown page's policy.)
    audio_stream::when_started([this](std::uint16_t) {
      on_toolkit_thread([this] {
        if (schemes_.take_served_without_audio() && windows_) windows_->reload_own_pages();
      });
    });
    serial_ = std::make_unique<runtime::SerialExecutor>();
    if (make_commands_) commands_ = make_commands_(*this, *serial_);
    g_signal_connect(app_.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->windows_->present();
                     }),
                     this);
    g_signal_connect(app_.get(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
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
      g_application_quit(G_APPLICATION(shell->app_.get()));
      return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, quit, this);
    const guint intr = g_unix_signal_add(SIGINT, quit, this);
    // The toolkit never sees the program's arguments: they are start-up's alone.
    char* argv0[] = {const_cast<char*>(args_.empty() ? "quarn" : args_[0].c_str()), nullptr};
    g_application_run(G_APPLICATION(app_.get()), 1, argv0);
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
  const std::vector<app::WindowEntry>& window_entries() const override { return config_.windows; }
  std::string config_name() const override { return std::string(CONFIG_NAME); }
  void manage(std::shared_ptr<void> state) override { managed_.push_back(std::move(state)); }

  Status create_window(const app::WindowEntry& entry) override {
    if (!entry.data_dir) return fail("no profile folder");
    std::error_code ec;
    fs::create_directories(*entry.data_dir, ec);
    if (ec || !fs::is_directory(*entry.data_dir)) {
      return fail("profile folder " + entry.data_dir->string() + " cannot be used" +
                  (ec ? ": " + ec.message() : std::string()));
    }
    const GRef<WebKitWebContext> context = make_context(*entry.data_dir);
    auto record = std::make_unique<Window>();
    record->label = entry.label;
    // The window tests have replies of a few kilobytes handed over in parts too.
    if (const auto size = test_build::reply_part_size()) {
      record->long_replies = std::make_shared<LongReplies>(*size);
    }
    record->content = adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(record->content.get(),
                                                                           BRIDGE_HANDLER, nullptr);
    record->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                     record->content.get(), "is-controlled-by-automation", automation_, nullptr));
    configure_view(record->view, entry);

    record->window = gtk_application_window_new(app_.get());
    GtkWindow* window = GTK_WINDOW(record->window);
    gtk_window_set_title(window, entry.title.c_str());
    gtk_window_set_default_size(window, entry.width, entry.height);
    if (!free_size_ && (entry.min_width > 0 || entry.min_height > 0)) {
      GdkGeometry geometry{};
      geometry.min_width = entry.min_width;
      geometry.min_height = entry.min_height;
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (entry.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    paint_background(record->window, entry.background);
    gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
    Window& w = windows_->add(std::move(record));
    gtk_widget_show_all(w.window);
    std::string start = std::string(PAGE_ORIGIN) + "/" + entry.url;
#ifdef QUARN_TEST_BUILD
    if (!e2e_share_api_.empty()) start += "?share-api=" + e2e_share_api_;
#endif
    webkit_web_view_load_uri(w.view, start.c_str());
    return ok();
  }

  // --- application handle ---
  void emit(std::string_view event, const ordered_json& payload) override {
    on_toolkit_thread([this, event = std::string(event), payload = to_json_text(payload)] {
      windows_->emit(event, payload);
    });
  }
  void allow_asset(const fs::path& path) override { assets_.allow(path); }
  void forbid_asset(const fs::path& path) override { assets_.forbid(path); }
  bool is_asset_allowed(const fs::path& path) const override { return assets_.is_allowed(path); }

 private:
  // What a shell command reaches, for the window that called it.
  class WindowServices final : public ShellServices {
   public:
    WindowServices(GtkShell& shell, Window& window) : shell_(shell), window_(window) {}
    void open_dialog(bool save, const json& options, app::Reply answer) override {
#ifdef QUARN_TEST_BUILD
      // The desktop's chooser is a window the end-to-end tests cannot reach: with
      // QUARN_TEST_DIALOG_ANSWER naming a file, the dialog answers with the JSON value the
      // test wrote there (and takes it away), or as cancelled when there is none.
      if (const auto& file = test_build::test_switches().dialog_answer) {
        // The options are read as the real dialog reads them, mistakes included.
        (void)read_dialog_options(save, options);
        return answer(stand_in_dialog_answer(*file));
      }
#endif
      GtkWindow* parent = window_.window != nullptr ? GTK_WINDOW(window_.window) : nullptr;
      open_file_dialog(parent, save, options, std::move(answer));
    }
    void notify(const std::string& title, const std::string& body) override {
      if (shell_.notifications_) shell_.notifications_->notify(title, body);
    }

   private:
    GtkShell& shell_;
    Window& window_;
  };

  void on_startup() {
    if (started_) return;
    started_ = true;
    setup_result_ = setup_ ? setup_(*this) : ok();
    // A failed setup is fatal: the loop ends and start-up reports the message.
    if (!setup_result_) g_application_quit(G_APPLICATION(app_.get()));
  }

  // Every window the shell creates carries the program's icon; an icon that cannot be read
  // leaves the windows without one, and start-up goes on.
  static void set_default_icon() {
    const std::string_view png = embedded_icon_png();
    const auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return;
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // Closed in any case: a loader left open complains when it goes.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (icon != nullptr) gtk_window_set_default_icon(icon);
  }

  // The page shows images from any HTTPS address a service names, so its web process runs in
  // WebKit's sandbox; where that cannot start, WebKit would start no page at all, so the page
  // then runs without it and start-up says so.
  void choose_sandbox() {
    const std::string bubblewrap = test_build::sandbox_helper(BUBBLEWRAP);
    const auto can = sandbox_can_start(bubblewrap);
    sandboxed_ = can.has_value();
    if (!can) std::cerr << unsandboxed_notice(can.error()) << std::endl;
  }

  GRef<WebKitWebContext> make_context(const fs::path& profile) {
    const auto data = adopt(webkit_website_data_manager_new("base-data-directory", profile.c_str(),
                                                            "base-cache-directory",
                                                            (profile / "cache").c_str(), nullptr));
    auto context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    // Before anything is loaded: the first web process is started under this choice.
    webkit_web_context_set_sandbox_enabled(context.get(), sandboxed_);
    schemes_.register_on(context.get());
    if (notifications_) Notifications::allow_in(context.get());
#ifdef QUARN_TEST_BUILD
    if (automation_) enable_automation(context.get());
#endif
    return context;
  }

#ifdef QUARN_TEST_BUILD
  void enable_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          const GRef<WebKitApplicationInfo> info(webkit_application_info_new());
          webkit_application_info_set_name(info.get(), "quarn");
          webkit_application_info_set_version(info.get(), 0, 1, 0);
          webkit_automation_session_set_application_info(session, info.get());
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer raw) {
                             return static_cast<GtkShell*>(raw)->windows_->first_view();
                           }),
                           self);
        }),
        this);
  }
#endif

  void configure_view(WebKitWebView* view, const app::WindowEntry& entry) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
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
    webkit_web_view_set_background_color(view, &colour);

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // window.open and target=_blank create nothing.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    Notifications::watch(view, notifications_.get());
  }

  // --- the command bridge ---
  void on_message(Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
    const GRef<gchar> text(jsc_value_to_json(message, 0));
    auto call = parse_bridge_call(text ? text.get() : "");
    const bool own = w.view != nullptr && is_own_page(view_uri(w.view));
    if (call && own && call->cmd == REPLY_PART_COMMAND) {
      return answer_part(w, call->args, reply, message);
    }
    app::Reply answer = make_reply(w, reply, message);
    if (!call) return answer(fail(call.error()));
    if (is_shell_command(call->cmd)) {
      if (auto allowed = check_shell_command(config_, call->cmd, w.label, own); !allowed) {
        return answer(fail(allowed.error()));
      }
      // Granted but not offered by this shell: refused, never silently accepted.
      const ShellCommandSpec* spec = shell_commands_.find(call->cmd);
      if (spec == nullptr) return answer(fail(app::not_found_message(call->cmd)));
      WindowServices services(*this, w);
      ShellCall shell_call{call->args, w.listeners, services, answer};
      try {
        spec->run(shell_call);
      } catch (const std::exception& ex) {
        // A mistyped member of the options; no exception may unwind into the toolkit.
        answer(fail("invalid args for command `" + call->cmd + "`: " + ex.what()));
      }
      return;
    }
    if (!own) return answer(fail("Command " + call->cmd + " not allowed by ACL"));
    const std::string name = call->cmd;
    if (!commands_ || !commands_(name, std::move(call->args), answer)) {
      answer(fail(app::not_found_message(name)));
    }
  }

  std::vector<std::string> args_;
  bool automation_ = false;
  bool free_size_ = false;
  bool sandboxed_ = false;
  std::string e2e_share_api_{};  // test builds only
  ShellOffer offer_;
  bool started_ = false;
  AppConfig config_;
  app::SetupStep setup_;
  std::function<app::CommandHandler(AppHandle&, runtime::SerialExecutor&)> make_commands_;
  app::CommandHandler commands_;
  app::RunEventHandler on_event_;
  Status setup_result_ = ok();
  GRef<GtkApplication> app_;
  std::unique_ptr<Notifications> notifications_;
  ShellCommandTable shell_commands_;
  AssetScope assets_;
  SchemeHandlers schemes_{config_, assets_};
  std::unique_ptr<runtime::SerialExecutor> serial_;
  std::vector<std::shared_ptr<void>> managed_;
  std::unique_ptr<WindowSet> windows_;
};

}  // namespace

std::unique_ptr<app::Shell> make_gtk_shell(int argc, char** argv) {
  return std::make_unique<GtkShell>(argc, argv);
}

}  // namespace quarn::shell
