#include "quarn/shell/bridge.hpp"

#include "quarn/shell/app_config.hpp"

namespace quarn::shell {

Result<BridgeCall> parse_bridge_call(std::string_view message_json) {
  auto parsed = json_read::parse_strict(message_json);
  if (!parsed || !parsed->is_object()) return fail("The bridge message is not a JSON object");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return fail("The bridge message names no command");
  BridgeCall call{cmd->get<std::string>(), json::object()};
  if (auto args = parsed->find("args"); args != parsed->end() && !args->is_null()) {
    if (!args->is_object()) return fail("The arguments of " + call.cmd + " are not an object");
    call.args = *args;
  }
  return call;
}

ordered_json envelope(const Result<ordered_json>& outcome) {
  ordered_json out = ordered_json::object();
  out["ok"] = outcome.has_value();
  if (outcome) {
    out["value"] = *outcome;
  } else {
    out["error"] = outcome.error();
  }
  return out;
}

bool is_own_page(std::string_view uri) {
  const std::string prefix = std::string(PAGE_ORIGIN) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

bool is_shell_command(std::string_view cmd) {
  return cmd.starts_with("plugin:");
}

}  // namespace quarn::shell
