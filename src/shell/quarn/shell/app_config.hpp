// The application configuration: one constant record built at start-up, before the shell
// exists, and never changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/app/run.hpp"
#include "quarn/shell/assets.hpp"

namespace quarn::shell {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<app::WindowEntry> windows;
  std::vector<CspDirective> csp;
  AssetTable assets;
  std::vector<std::string> script_hashes;  // apply to every page
  std::vector<std::string> style_hashes;
  // The shell commands the window's one capability grants, as "plugin:{service}|{command}".
  std::vector<std::string> allowed_shell_commands;
  std::string capability_window;  // the window label the grant applies to
};

// The name messages give for where the configuration comes from.
inline constexpr std::string_view CONFIG_NAME = "quarn.conf.json";

// The page's own origin and the asset scheme's, as the web view sees them.
inline constexpr std::string_view PAGE_ORIGIN = "quarn://localhost";
inline constexpr std::string_view ASSET_ORIGIN = "asset://localhost";

struct ShareHosts {
  std::string web;  // HTTPS origins without a path
  std::string api;
};

ShareHosts share_hosts();

AppConfig build_app_config(const AssetTable& assets, std::vector<std::string> script_hashes);

// The policy text as configured, directives joined by "; ".
std::string policy_text(const std::vector<CspDirective>& csp);

// The policy sent with a page: the hashes that apply appended to "script-src" and
// "style-src", with "'self'" kept in front of them.
// The policy sent with the page: the configured one with the page's own script and style
// hashes, and media from the loopback audio server's port when it listens.
std::string served_policy(const AppConfig& config,
                          std::optional<std::uint16_t> audio_port = std::nullopt);

// Whether a shell command may run: the key must be granted, the window must be the one the
// grant names and the calling page must be the application's own. The refusal names the key.
Status check_shell_command(const AppConfig& config, std::string_view key,
                           std::string_view window_label, bool own_origin);

}  // namespace quarn::shell
