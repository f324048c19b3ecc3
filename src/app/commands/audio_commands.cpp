#include "commands.hpp"
#include "quarn/audio/resolve.hpp"

namespace quarn::app {

void add_audio_commands(CommandTable& table) {
  table.add({"resolve_beatmap_audio",
             Kind::sync,
             true,
             {arg("source", ArgType::text), arg("folderOrPath", ArgType::text)},
             [](const Args& a, CallContext& context) -> Result<ordered_json> {
               QUARN_TRY(std::string address,
                         audio::resolve_beatmap_audio(context.handle, a.text("source"),
                                                      a.text("folderOrPath")));
               return ordered_json(std::move(address));
             }});
}

}  // namespace quarn::app
