// Routes a command call to its operation: synchronous commands one at a time, in arrival
// order, on the serial command thread; asynchronous ones as tasks on the pool; immediate ones
// at once on the calling thread.
#pragma once

#include <functional>
#include <string>

#include "quarn/app/command_table.hpp"
#include "quarn/common/runtime.hpp"

namespace quarn::app {

using Reply = std::function<void(Answer)>;

std::string not_found_message(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, runtime::SerialExecutor& serial, runtime::TaskPool& pool,
             AppHandle* handle)
      : table_(table), serial_(serial), pool_(pool), handle_(handle) {}

  // false when the name is not in the table (the caller rejects with not_found_message);
  // otherwise the reply is delivered exactly once, possibly later and on another thread.
  bool dispatch(const std::string& name, json args, Reply reply);

 private:
  const CommandTable& table_;
  runtime::SerialExecutor& serial_;
  runtime::TaskPool& pool_;
  AppHandle* handle_;
};

// Decodes and runs one command on the calling thread.
Answer answer_command(const CommandSpec& spec, const json& args, AppHandle* handle);
// The same, with a written answer read back as a value.
Result<ordered_json> run_command(const CommandSpec& spec, const json& args, AppHandle* handle);

}  // namespace quarn::app
