// The command bridge's framing, apart from the web view: the page posts {cmd, args}; every
// answer is an envelope {"ok":true,"value":…} or {"ok":false,"error":"…"}.
#pragma once

#include <string>
#include <string_view>

#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::shell {

struct BridgeCall {
  std::string cmd;
  json args;  // always an object
};

Result<BridgeCall> parse_bridge_call(std::string_view message_json);

ordered_json envelope(const Result<ordered_json>& outcome);
// The envelope's text, written around the value without copying it into an envelope first:
// a reply may hold a whole list of 100,000 rows.
std::string envelope_text(const Result<ordered_json>& outcome);

// Whether a page address belongs to the application's own origin.
bool is_own_page(std::string_view uri);

// Shell commands are addressed as "plugin:{service}|{command}".
bool is_shell_command(std::string_view cmd);

}  // namespace quarn::shell
