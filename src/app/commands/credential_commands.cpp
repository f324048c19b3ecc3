#include "commands.hpp"

namespace quarn::app {

void add_credential_commands(CommandTable&) {}

}  // namespace quarn::app
