#include "commands.hpp"
#include "quarn/common/text.hpp"
#include "quarn/lazer/file_store.hpp"
#include "quarn/lazer/lazer_listing.hpp"
#include "quarn/library/lazer_opt_in.hpp"

namespace quarn::app {

namespace lz = lazer_library;

namespace {

using LazerHandler =
    std::function<Result<ordered_json>(const library::InstallationRecord&, const Args&)>;

// A synchronous command on one installation, run only once the lazer gate lets it through.
CommandSpec lazer_command(std::string name, std::vector<ArgSpec> extra, LazerHandler run) {
  std::vector<ArgSpec> args{arg("installationId", ArgType::i64)};
  for (auto& a : extra) args.push_back(std::move(a));
  return CommandSpec{
      std::move(name), Kind::sync, false, std::move(args),
      [run = std::move(run)](const Args& args, CallContext&) -> Result<ordered_json> {
        QUARN_TRY(const auto installation,
                  library::resolve_authorized_lazer_installation(args.i64("installationId")));
        return run(installation, args);
      }};
}

}  // namespace

void add_lazer_commands(CommandTable& table) {
  table.add(lazer_command(
      "lazer_library_health", {},
      [](const library::InstallationRecord& installation, const Args&) -> Result<ordered_json> {
        QUARN_TRY(const auto report, lz::check_health(installation.path));
        return ordered_json(lz::to_json(report));
      }));
  table.add(lazer_command(
      "scan_lazer_collections", {},
      [](const library::InstallationRecord& installation, const Args&) -> Result<ordered_json> {
        QUARN_TRY(const auto collections, lz::scan_lazer_collections(installation.path));
        ordered_json out = ordered_json::array();
        for (const auto& c : collections) out.push_back(ordered_json(lz::to_json(c)));
        return out;
      }));
  table.add(lazer_command("read_lazer_asset", {arg("sha256", ArgType::text)},
                          [](const library::InstallationRecord& installation,
                             const Args& args) -> Result<ordered_json> {
                            QUARN_TRY(const auto path,
                                      lz::read_lazer_asset(installation.path, args.text("sha256")));
                            return ordered_json(text::decode_utf8_lossy(path.native()));
                          }));
}

}  // namespace quarn::app
