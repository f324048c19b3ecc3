#include "quarn/app/dispatcher.hpp"

#include <memory>

namespace quarn::app {

std::string not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Result<ordered_json> run_command(const CommandSpec& spec, const json& args, AppHandle* handle) {
  CallContext context;
  context.handle = spec.needs_handle ? handle : nullptr;
  try {
    // Record readers run here too, so they sit inside the same guard.
    QUARN_TRY(Args decoded, decode_args(spec, args));
    return spec.run(decoded, context);
  } catch (const std::exception& ex) {
    // No exception may cross into the shell; an escaped one is a fault turned into its message.
    return fail(ex.what());
  } catch (...) {
    return fail("unexpected failure in command " + spec.name);
  }
}

bool Dispatcher::dispatch(const std::string& name, json args, Reply reply) {
  const CommandSpec* spec = table_.find(name);
  if (spec == nullptr) return false;
  auto job = [spec, args = std::move(args), reply = std::move(reply), handle = handle_] {
    reply(run_command(*spec, args, handle));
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
