#include "commands.hpp"

namespace quarn::app {

void add_catalog_commands(CommandTable&) {}

}  // namespace quarn::app
