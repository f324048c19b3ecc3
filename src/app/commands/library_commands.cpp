#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/library/audio_revocation.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/library/records.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace quarn::app {
namespace {

Result<ordered_json> null_reply(const Status& status) {
  if (!status) return fail(status.error());
  return ordered_json(nullptr);
}

template <typename T>
Result<ordered_json> record_reply(const Result<T>& result) {
  if (!result) return fail(result.error());
  return ordered_json(to_json(*result));
}

}  // namespace

void add_library_commands(CommandTable& table) {
  table.add({"register_installation",
             Kind::sync,
             false,
             {arg("path", ArgType::text), arg("kind", ArgType::text), arg("name", ArgType::text)},
             [](const Args& a, CallContext&) -> Result<ordered_json> {
               QUARN_TRY_STATUS(path_scope::check(a.text("path")));
               return record_reply(
                   library::register_installation(a.text("path"), a.text("kind"), a.text("name")));
             }});

  table.add({"unregister_installation",
             Kind::sync,
             true,
             {arg("installationId", ArgType::i64)},
             [](const Args& a, CallContext& context) -> Result<ordered_json> {
               const auto id = a.i64("installationId");
               // Refused during a rescan before anything is touched; otherwise the audio
               // copies go first, whether or not the removal then succeeds.
               QUARN_TRY(const auto lock, library::lock_registry());
               library::revoke_installation_audio(context.handle, id);
               return null_reply(library::unregister(lock, id));
             }});

  table.add({"list_installations",
             Kind::sync,
             false,
             {},
             [](const Args&, CallContext&) -> Result<ordered_json> {
               QUARN_TRY(const auto records, library::list());
               ordered_json out = ordered_json::array();
               for (const auto& r : records) out.push_back(ordered_json(library::to_json(r)));
               return out;
             }});

  table.add({"set_default_installation",
             Kind::sync,
             false,
             {arg("installationId", ArgType::i64)},
             [](const Args& a, CallContext&) -> Result<ordered_json> {
               return null_reply(library::set_default(a.i64("installationId")));
             }});

  table.add({"load_library",
             Kind::sync,
             false,
             {},
             // Tens of megabytes for a large library: written straight from the rows, on
             // the command's own thread, as the text is handed on.
             [](const Args&, CallContext&) -> Answer {
               return Answer::json_writer(library::write_snapshot_text);
             }});

  table.add({"load_transfer_limits",
             Kind::sync,
             false,
             {},
             [](const Args&, CallContext&) -> Result<ordered_json> {
               return record_reply(library::load_transfer_limits());
             }});

  table.add(
      {"save_transfer_limits",
       Kind::sync,
       false,
       {arg("uploadBytesPerSecond", ArgType::optional_u64),
        arg("downloadBytesPerSecond", ArgType::optional_u64)},
       [](const Args& a, CallContext&) -> Result<ordered_json> {
         return record_reply(library::save_transfer_limits(
             {a.optional_u64("uploadBytesPerSecond"), a.optional_u64("downloadBytesPerSecond")}));
       }});

  table.add({"get_lazer_opt_in",
             Kind::sync,
             false,
             {},
             [](const Args&, CallContext&) -> Result<ordered_json> {
               return ordered_json(library::is_lazer_opt_in_enabled());
             }});

  table.add({"set_lazer_opt_in",
             Kind::sync,
             true,
             {arg("enabled", ArgType::boolean)},
             [](const Args& a, CallContext& context) -> Result<ordered_json> {
               const bool enabled = a.boolean("enabled");
               if (!enabled) {
                 library::revoke_all_audio(context.handle);
                 library::SCAN_CANCELLED.exchange(true);
               }
               return null_reply(library::set_lazer_opt_in(enabled));
             }});
}

}  // namespace quarn::app
