#include "commands.hpp"

namespace quarn::app {

void add_scan_commands(CommandTable&) {}

}  // namespace quarn::app
