/*
 * Manages the registered installations, the library snapshot, the transfer limits and the lazer
 * opt-in. The handlers are thin: they check or lock where needed, call the library module and turn
 * its result into JSON. Order matters in the two commands that take something away, unregistering
 * and switching the opt-in off, since both withdraw audio copies before they change what is
 * stored. Those two are registered WITH_HANDLE because the withdrawal needs the app handle.
 */
#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/library/audio_revocation.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/library/records.hpp"
#include "quarn/library/transfer_limits.hpp"

namespace quarn::app {
namespace {

using json_read::field;

struct RegisterArgs {
  std::string path;
  std::string kind;
  std::string name;
  static constexpr auto members() {
    return std::tuple{field("path", &RegisterArgs::path), field("kind", &RegisterArgs::kind),
                      field("name", &RegisterArgs::name)};
  }
};

// The optionals keep a limit that was not given apart from a limit of 0, and both forms reach the
// save unchanged.
struct TransferLimitsArgs {
  std::optional<std::uint64_t> upload_bytes_per_second;
  std::optional<std::uint64_t> download_bytes_per_second;
  static constexpr auto members() {
    return std::tuple{
        field("uploadBytesPerSecond", &TransferLimitsArgs::upload_bytes_per_second),
        field("downloadBytesPerSecond", &TransferLimitsArgs::download_bytes_per_second)};
  }
};

struct OptInArgs {
  bool enabled = false;
  static constexpr auto members() { return std::tuple{field("enabled", &OptInArgs::enabled)}; }
};

}  // namespace

void add_library_commands(CommandTable& table) {
  table.add(command<RegisterArgs>("register_installation", Kind::sync,
                                  [](const RegisterArgs& a, CallContext&) -> Result<ordered_json> {
                                    // Registration has a path check of its own, apart from the
                                    // plain check used for other commands' paths. It runs first,
                                    // so a refused path is not registered.
                                    QUARN_TRY_STATUS(path_scope::check_registration(a.path));
                                    return reply(
                                        library::register_installation(a.path, a.kind, a.name));
                                  }));

  table.add(command<InstallationArgs>(
      "unregister_installation", Kind::sync, WITH_HANDLE,
      [](const InstallationArgs& a, CallContext& context) -> Result<ordered_json> {
        // Refused during a rescan before anything is touched; otherwise the audio copies go
        // first, whether or not the removal then succeeds.
        QUARN_TRY(const auto lock, library::lock_registry());
        library::revoke_installation_audio(context.handle, a.installation_id);
        // The lock is handed over as proof that it is held, and it lives until the handler
        // returns, so the audio withdrawal and the removal happen under one hold.
        return reply(library::unregister(lock, a.installation_id));
      }));

  table.add(command("list_installations", Kind::sync,
                    [](const NoArgs&, CallContext&) -> Result<ordered_json> {
                      QUARN_TRY(const auto records, library::list());
                      // With nothing registered the loop adds nothing and the reply is [], not
                      // null.
                      ordered_json out = ordered_json::array();
                      for (const auto& r : records)
                        out.push_back(ordered_json(library::to_json(r)));
                      return out;
                    }));

  table.add(command<InstallationArgs>("set_default_installation", Kind::sync,
                                      [](const InstallationArgs& a, CallContext&) {
                                        return reply(library::set_default(a.installation_id));
                                      }));

  // Tens of megabytes for a large library: written straight from the rows, on the command's own
  // thread, as the text is handed on.
  table.add(command("load_library", Kind::sync, [](const NoArgs&, CallContext&) -> Answer {
    // The writer is passed uncalled, so the rows are read while the reply is being written and a
    // read failure shows up there.
    return Answer::json_writer(library::write_snapshot_text);
  }));

  table.add(command("load_transfer_limits", Kind::sync, [](const NoArgs&, CallContext&) {
    return reply(library::load_transfer_limits());
  }));

  table.add(command<TransferLimitsArgs>(
      "save_transfer_limits", Kind::sync, [](const TransferLimitsArgs& a, CallContext&) {
        // The braces fill the limits by position, upload first and download second. Both have the
        // same type, so swapping them would still compile and would exchange the two limits.
        return reply(library::save_transfer_limits(
            {a.upload_bytes_per_second, a.download_bytes_per_second}));
      }));

  table.add(command("get_lazer_opt_in", Kind::sync,
                    [](const NoArgs&, CallContext&) -> Result<ordered_json> {
                      return ordered_json(library::is_lazer_opt_in_enabled());
                    }));

  table.add(
      command<OptInArgs>("set_lazer_opt_in", Kind::sync, WITH_HANDLE,
                         [](const OptInArgs& a, CallContext& context) -> Result<ordered_json> {
                           // Switching off withdraws the audio copies and flags a scan to stop
                           // before the setting is saved, so both happen even if the save then
                           // fails. Switching on skips both steps.
                           if (!a.enabled) {
                             library::revoke_all_audio(context.handle);
                             // The previous value is dropped; what counts is that the flag is now
                             // true, whether or not it was set before.
                             library::SCAN_CANCELLED.exchange(true);
                           }
                           return reply(library::set_lazer_opt_in(a.enabled));
                         }));
}

}  // namespace quarn::app
