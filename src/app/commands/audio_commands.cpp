#include "commands.hpp"

namespace quarn::app {

void add_audio_commands(CommandTable&) {}

}  // namespace quarn::app
