/*
 * Registers the command that turns a beatmap's source and its folder or path into an address for
 * its audio, checking path access first for stable sources.
 */
#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/audio/resolve.hpp"

namespace quarn::app {

namespace {

struct BeatmapAudioArgs {
  std::string source;
  std::string folder_or_path;
  static constexpr auto members() {
    return std::tuple{json_read::field("source", &BeatmapAudioArgs::source),
                      json_read::field("folderOrPath", &BeatmapAudioArgs::folder_or_path)};
  }
};

}  // namespace

void add_audio_commands(CommandTable& table) {
  table.add(command<BeatmapAudioArgs>(
      "resolve_beatmap_audio", Kind::sync, WITH_HANDLE,
      [](const BeatmapAudioArgs& a, CallContext& context) -> Result<ordered_json> {
        // A lazer source is an identity, not a path.
        if (a.source == "stable") QUARN_TRY_STATUS(path_scope::check(a.folder_or_path));
        // The handle comes from the call context, which is why the command is registered with
        // WITH_HANDLE. A refused path has already returned by this point.
        QUARN_TRY(std::string address,
                  audio::resolve_beatmap_audio(context.handle, a.source, a.folder_or_path));
        return ordered_json(std::move(address));
      }));
}

}  // namespace quarn::app
