#include <exception>
#include <memory>

#include "commands.hpp"
#include "quarn/audio/grants.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/library/audio_revocation.hpp"
#include "quarn/library/scan_generation.hpp"

namespace quarn::app {
namespace {

// A committed rescan starts a new generation of the index: audio copies made from the previous
// one may name files it no longer holds, so they are withdrawn before the reply, and later
// copies and cache keys carry the new generation.
void start_new_audio_generation(AppHandle* handle) {
  audio::advance_audio_generation();
  library::revoke_all_audio(handle);
}

// The rescan blocks for as long as the folders and the companion take, so it runs as a task of
// its own on the pool; this command's task only waits for it.
Result<library::ScanGenerationResult> run_rescan_task() {
  auto outcome = std::make_shared<runtime::OneShot<Result<library::ScanGenerationResult>>>();
  runtime::TaskPool::shared().spawn([outcome] {
    try {
      outcome->set(library::scan_generation());
    } catch (const std::exception& ex) {
      outcome->set(fail(std::string("Library scan task failed: ") + ex.what()));
    } catch (...) {
      outcome->set(fail("Library scan task failed"));
    }
  });
  return outcome->wait();
}

}  // namespace

void add_scan_commands(CommandTable& table) {
  table.add(command("scan_library_generation", Kind::async, WITH_HANDLE,
                    [](const NoArgs&, CallContext& context) -> Result<ordered_json> {
                      QUARN_TRY(auto result, run_rescan_task());
                      start_new_audio_generation(context.handle);
                      return ordered_json(library::to_json(result));
                    }));

  // A register or unregister waiting for the rescan's lock holds the serial thread, so the
  // cancellation must not queue behind it.
  table.add(command("cancel_scan", Kind::immediate,
                    [](const NoArgs&, CallContext&) -> Result<ordered_json> {
                      library::cancel_scan();
                      return ordered_json(nullptr);
                    }));
}

}  // namespace quarn::app
