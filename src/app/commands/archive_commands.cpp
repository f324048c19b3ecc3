#include "commands.hpp"
#include "quarn/archive/package.hpp"
#include "quarn/archive/validate.hpp"

namespace quarn::app {

void add_archive_commands(CommandTable& table) {
  table.add({"validate_content",
             Kind::sync,
             false,
             {arg("path", ArgType::text)},
             [](const Args& args, CallContext&) -> Result<json> {
               QUARN_TRY(const auto validated, archive::validate_content(args.text("path")));
               return json(archive::to_json(validated));
             }});
  table.add({"export_local_content",
             Kind::sync,
             false,
             {arg("sourcePath", ArgType::text), arg("destinationPath", ArgType::text),
              arg("kind", ArgType::text)},
             [](const Args& args, CallContext&) -> Result<json> {
               QUARN_TRY(const auto written, archive::export_local_content(
                                                 args.text("sourcePath"),
                                                 args.text("destinationPath"), args.text("kind")));
               return json(written);
             }});
}

}  // namespace quarn::app
