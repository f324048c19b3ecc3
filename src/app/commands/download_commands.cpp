#include "commands.hpp"

namespace quarn::app {

void add_download_commands(CommandTable&) {}

}  // namespace quarn::app
