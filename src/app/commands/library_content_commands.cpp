#include "commands.hpp"

namespace quarn::app {

void add_library_content_commands(CommandTable&) {}

}  // namespace quarn::app
