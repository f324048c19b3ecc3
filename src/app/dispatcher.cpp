#include "quarn/app/dispatcher.hpp"

#include <memory>

#ifdef QUARN_TEST_BUILD
#include <fstream>
#include <mutex>

#include "quarn/common/test_switches.hpp"
#endif

namespace quarn::app {

std::string not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

#ifdef QUARN_TEST_BUILD
namespace {
// The end-to-end tests check which commands the window reached against the program's own
// record: the name of every table command received, one a line, in the file that
// QUARN_TEST_COMMAND_RECORD names.
void record_received(const std::string& name) {
  const std::string& record = quarn::test_build::test_switches().command_record;
  if (record.empty()) return;
  static std::mutex LOCK;
  std::lock_guard lock(LOCK);
  std::ofstream(record, std::ios::app) << name << '\n';
}
}  // namespace
#endif

Answer answer_command(const CommandSpec& spec, const json& args, AppHandle* handle) {
  CallContext context;
  context.handle = spec.needs_handle ? handle : nullptr;
  try {
    // Record readers run here too, so they sit inside the same guard.
    QUARN_TRY(const Call call, decode_args(spec, args));
    return call(context);
  } catch (const std::exception& ex) {
    // No exception may cross into the shell; an escaped one is a fault turned into its message.
    return fail(ex.what());
  } catch (...) {
    return fail("unexpected failure in command " + spec.name);
  }
}

Result<ordered_json> run_command(const CommandSpec& spec, const json& args, AppHandle* handle) {
  return answer_command(spec, args, handle).value();
}

bool Dispatcher::dispatch(const std::string& name, json args, Reply reply) {
  const CommandSpec* spec = table_.find(name);
  if (spec == nullptr) return false;
#ifdef QUARN_TEST_BUILD
  record_received(spec->name);
#endif
  auto job = [spec, args = std::move(args), reply = std::move(reply), handle = handle_] {
    reply(answer_command(*spec, args, handle));
  };
  switch (spec->kind) {
    case Kind::sync:
      serial_.post(std::move(job));
      break;
    case Kind::async:
      pool_.spawn(std::move(job));
      break;
    case Kind::immediate:
      job();
      break;
  }
  return true;
}

}  // namespace quarn::app
