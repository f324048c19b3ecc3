#include "commands.hpp"

namespace quarn::app {

void add_archive_commands(CommandTable&) {}

}  // namespace quarn::app
