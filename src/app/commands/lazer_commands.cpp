/*
 * Answers questions about one lazer installation: its health, its collections and where an asset
 * lies. All three commands are built by lazer_command, which turns the installation id into an
 * authorized record and then runs the command's own part with that record. A new command on a
 * lazer installation should be built the same way, or it would skip that gate.
 */
#include "commands.hpp"
#include "quarn/common/text.hpp"
#include "quarn/lazer/file_store.hpp"
#include "quarn/lazer/lazer_listing.hpp"
#include "quarn/library/lazer_opt_in.hpp"

namespace quarn::app {

namespace lz = lazer_library;

namespace {

struct LazerAssetArgs : InstallationArgs {
  std::string sha256;
  static constexpr auto members() {
    return std::tuple_cat(InstallationArgs::members(),
                          std::tuple{json_read::field("sha256", &LazerAssetArgs::sha256)});
  }
};

// A synchronous command on one installation, run only once the lazer gate lets it through.
template <typename Args, typename Run>
CommandSpec lazer_command(std::string name, Run run) {
  return command<Args>(
      std::move(name), Kind::sync,
      [run = std::move(run)](const Args& args, CallContext&) -> Result<ordered_json> {
        // The id is resolved anew on each call, and a failure here returns before run is reached,
        // so the handlers can take the installation as given.
        QUARN_TRY(const auto installation,
                  library::resolve_authorized_lazer_installation(args.installation_id));
        // The enclosing lambda is not mutable, so run is const here and must be callable as such;
        // a handler that changes its own captures would not compile.
        return run(installation, args);
      });
}

}  // namespace

void add_lazer_commands(CommandTable& table) {
  table.add(lazer_command<InstallationArgs>("lazer_library_health",
                                            [](const library::InstallationRecord& installation,
                                               const InstallationArgs&) -> Result<ordered_json> {
                                              QUARN_TRY(const auto report,
                                                        lz::check_health(installation.path));
                                              return ordered_json(lz::to_json(report));
                                            }));
  table.add(lazer_command<InstallationArgs>(
      "scan_lazer_collections",
      [](const library::InstallationRecord& installation,
         const InstallationArgs&) -> Result<ordered_json> {
        QUARN_TRY(const auto collections, lz::scan_lazer_collections(installation.path));
        // Starting from an explicit array makes an installation without collections answer [] and
        // not null.
        ordered_json out = ordered_json::array();
        for (const auto& c : collections) out.push_back(ordered_json(lz::to_json(c)));
        return out;
      }));
  table.add(lazer_command<LazerAssetArgs>(
      "read_lazer_asset",
      [](const library::InstallationRecord& installation,
         const LazerAssetArgs& args) -> Result<ordered_json> {
        QUARN_TRY(const auto path, lz::read_lazer_asset(installation.path, args.sha256));
        // A native path is raw bytes, while JSON text has to be UTF-8. Bytes that do not decode
        // are replaced, so for such a path the text differs from the real name on disk.
        return ordered_json(text::decode_utf8_lossy(path.native()));
      }));
}

}  // namespace quarn::app
