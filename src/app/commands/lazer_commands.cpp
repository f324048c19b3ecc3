#include "commands.hpp"

namespace quarn::app {

void add_lazer_commands(CommandTable&) {}

}  // namespace quarn::app
