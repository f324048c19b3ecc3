/*
 * Assembles the main window's settings, its content security policy and the list of shell commands
 * it may call, then answers questions from them. build_app_config comes first and stores the
 * policy as separate directives. served_policy later extends a copy of them with hashes and the
 * audio port and writes it out as one text. check_shell_command matches a caller's key against the
 * stored list, so keys must be built in exactly the form the callers use.
 */
#include "quarn/shell/app_config.hpp"

#include <algorithm>
#include <utility>

#include "quarn/config/service_hosts.hpp"

#ifndef QUARN_VERSION
#define QUARN_VERSION "0.1.0"
#endif

#ifndef QUARN_SHARE_WEB_ORIGIN
#define QUARN_SHARE_WEB_ORIGIN "https://quarn.example"
#endif

namespace quarn::shell {

namespace {

// Holds views only, so the names must point at text that outlives the table, as the string
// literals below do.
struct Grant {
  std::string_view service;
  std::vector<std::string_view> commands;
};

// The window's one capability resolved into the commands it allows: the shell's core default
// sets, the dialog service's open and save, and the notification service's default set.
const std::vector<Grant>& granted_commands() {
  // Built once, on first use, and only read after that. A command left out here gets no key in the
  // list that build_app_config makes, so check_shell_command refuses it.
  static const std::vector<Grant> GRANTS = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"dialog", {"open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  return GRANTS;
}

// served_policy finds script-src, style-src and media-src by these names in order to extend them.
// Renaming or dropping one here loses its additions without any error.
std::vector<CspDirective> configured_policy(const ShareHosts& hosts) {
  // The Windows shell names its schemes in a plain-HTTP form; here the page, the asset scheme
  // and the bridge are the shell's own schemes, so those stand in for the HTTP forms.
  // The audio server's port is known only once it listens: the served policy adds it.
  const std::string asset(ASSET_ORIGIN);
  std::vector<std::string> connect{"ipc:"};
#ifdef QUARN_TEST_BUILD
  // The page's development server.
  connect.emplace_back("http://localhost:8085");
#endif
  // connect-src takes the place of default-src for connections, so the page's requests to either
  // share address would be blocked if it were not listed here.
  connect.push_back(hosts.web);
  connect.push_back(hosts.api);
  return {
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "asset:", asset, "data:", "https:"}},
      {"media-src", {"'self'", "asset:", asset, "data:", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'"}},
      {"connect-src", std::move(connect)},
  };
}

// Without hashes the directive stays untouched. Otherwise 'self' is put in front when it is
// missing, because a list of hashes alone would shut out the page's own files. A directive with
// only "data:" and one hash H ends up as 'self' data: H.
void append_hashes(CspDirective& directive, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  auto& s = directive.sources;
  if (std::find(s.begin(), s.end(), "'self'") == s.end()) s.insert(s.begin(), "'self'");
  s.insert(s.end(), hashes.begin(), hashes.end());
}

}  // namespace

// The view shrinks over the constant, which itself stays unchanged, and is copied into a string at
// the end. An address ending in "//" loses both slashes.
ShareHosts share_hosts() {
  // The page is built with the same address, without its trailing "/".
  std::string_view api = service_hosts::DEFAULT_API_BASE;
  while (api.ends_with('/')) api.remove_suffix(1);
  return {QUARN_SHARE_WEB_ORIGIN, std::string(api)};
}

AppConfig build_app_config(const AssetTable& assets, std::vector<std::string> script_hashes) {
  AppConfig config;
  config.product_name = "quarn";
  config.version = QUARN_VERSION;
  config.identifier = "ex.quarn.desktop";

  app::WindowEntry main;
  main.label = "main";
  main.url = "index.html";
  main.title = "quarn";
  main.width = 1120;
  main.height = 780;
  main.min_width = 880;
  main.min_height = 620;
  main.center = true;
  main.background = {13, 16, 24, 255};
  config.windows.push_back(std::move(main));

  config.csp = configured_policy(share_hosts());
  config.assets = assets;
  config.script_hashes = std::move(script_hashes);
  for (const auto& grant : granted_commands()) {
    for (auto command : grant.commands) {
      // Service and command become one key that is later compared whole: "dialog" and "open" give
      // "plugin:dialog|open". The prefix is the one is_shell_command looks for.
      config.allowed_shell_commands.push_back("plugin:" + std::string(grant.service) + "|" +
                                              std::string(command));
    }
  }
  // Must equal the label given to the window above, or check_shell_command would refuse every call
  // that window makes.
  config.capability_window = "main";
  return config;
}

// Directives are parted by "; " and sources by a space, so two of them read "default-src 'self';
// connect-src ipc:". An empty list gives an empty text.
std::string policy_text(const std::vector<CspDirective>& csp) {
  std::string text;
  for (const auto& directive : csp) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const auto& source : directive.sources) text += " " + source;
  }
  return text;
}

std::string served_policy(const AppConfig& config, std::optional<std::uint16_t> audio_port) {
  // A copy, so that repeated calls do not pile up hashes and ports in the configuration.
  auto csp = config.csp;
  for (auto& directive : csp) {
    if (directive.name == "script-src") append_hashes(directive, config.script_hashes);
    // By the CSP rules a browser ignores 'unsafe-inline' once a hash stands beside it. Plain
    // inline styles therefore work only while style_hashes is empty.
    if (directive.name == "style-src") append_hashes(directive, config.style_hashes);
    if (directive.name == "media-src" && audio_port) {
      // Only media-src gets this address: audio elements may play from the server, while script
      // requests stay under connect-src, which is not extended here.
      directive.sources.push_back("http://127.0.0.1:" + std::to_string(*audio_port));
    }
  }
  return policy_text(csp);
}

// Three conditions must hold together: the exact key is listed, the label is the capability
// window's, and the caller has found the page to be of its own origin. The message is the same
// whichever one fails, so it does not tell an unknown command from a wrong window.
Status check_shell_command(const AppConfig& config, std::string_view key,
                           std::string_view window_label, bool own_origin) {
  const auto& allowed = config.allowed_shell_commands;
  const bool granted = std::find(allowed.begin(), allowed.end(), key) != allowed.end();
  if (!granted || window_label != config.capability_window || !own_origin) {
    return fail("Command " + std::string(key) + " not allowed by ACL");
  }
  return ok();
}

}  // namespace quarn::shell
