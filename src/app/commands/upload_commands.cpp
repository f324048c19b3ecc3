#include "commands.hpp"

namespace quarn::app {

void add_upload_commands(CommandTable&) {}

}  // namespace quarn::app
