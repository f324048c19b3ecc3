// The command table as data: every command the page may call, with its kind, its arguments
// (key, type, optionality) and whether it receives the application handle.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/app_handle.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/result.hpp"

namespace quarn::app {

// sync: one at a time, in arrival order, on the serial command thread; async: a task of its own
// on the pool; immediate: at once on the calling thread, for commands that only raise a flag and
// must not wait behind a synchronous command that is itself waiting for what the flag stops.
enum class Kind { sync, async, immediate };

enum class ArgType {
  text,
  i64,
  u64,
  u32,
  boolean,
  text_list,
  text_list_map,
  record,
  optional_text,
  optional_u64,
};

// Reads a record argument; the value is handed to the handler as std::any.
using RecordReader = std::function<Result<std::any>(const json&)>;

struct ArgSpec {
  std::string key;
  ArgType type;
  // For record arguments: the record's name and its reader.
  std::string record;
  RecordReader reader;
};

ArgSpec arg(std::string key, ArgType type);
ArgSpec record_arg(std::string key, std::string record, RecordReader reader);

// Arguments taken out of the call's JSON object, by key. Reading a key the command's spec does
// not declare, or as another type than declared, is a fault in the handler: it throws
// std::logic_error, which the dispatcher turns into the call's failure.
class Args {
 public:
  void put(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }

  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  std::int64_t i64(std::string_view key) const { return get<std::int64_t>(key); }
  std::uint64_t u64(std::string_view key) const { return get<std::uint64_t>(key); }
  std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  const std::vector<std::string>& text_list(std::string_view key) const {
    return get<std::vector<std::string>>(key);
  }
  const std::map<std::string, std::vector<std::string>>& text_list_map(std::string_view key) const {
    return get<std::map<std::string, std::vector<std::string>>>(key);
  }
  const std::optional<std::string>& optional_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  const std::optional<std::uint64_t>& optional_u64(std::string_view key) const {
    return get<std::optional<std::uint64_t>>(key);
  }
  template <typename T>
  const T& record(std::string_view key) const {
    return get<T>(key);
  }

 private:
  template <typename T>
  const T& get(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) {
      throw std::logic_error("argument `" + std::string(key) + "` is not declared");
    }
    const T* value = std::any_cast<T>(&found->second);
    if (value == nullptr) {
      throw std::logic_error("argument `" + std::string(key) + "` is read as another type");
    }
    return *value;
  }
  std::map<std::string, std::any, std::less<>> values_;
};

struct CallContext {
  // Null unless the command receives the application handle.
  AppHandle* handle = nullptr;
  std::stop_token stop;
};

// What a command answers: a value, or a failure, or the JSON text of a value that the operation
// writes itself. The library's index runs to tens of megabytes: it is written straight from its
// rows, which costs a fraction of building the value first, and whoever hands it on may send
// the text on its way while the rest is still being written.
class Answer {
 public:
  // Appends one JSON value to its text; a failure fails the answer, whatever was written.
  using Writer = std::function<Status(TextOut&)>;

  template <typename T>
    requires std::constructible_from<Result<ordered_json>, T&&>
  Answer(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  // `write` must write one JSON value; the operation behind it vouches for that.
  static Answer json_writer(Writer write);

  // The writer, or null when the answer is a value or a failure.
  const Writer* writer() const { return writer_ ? &writer_ : nullptr; }
  // The value or the failure, when the answer is not written.
  const Result<ordered_json>& held() const { return value_; }
  // The answer as a value; a written one is written out and parsed.
  Result<ordered_json> value() const;

 private:
  Answer() = default;
  Result<ordered_json> value_;
  Writer writer_;
};

// Replies keep the member order their records give them.
using Handler = std::function<Answer(const Args&, CallContext&)>;

struct CommandSpec {
  std::string name;
  Kind kind;
  bool needs_handle;
  std::vector<ArgSpec> args;
  Handler run;
};

class CommandTable {
 public:
  void add(CommandSpec spec);
  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& all() const { return commands_; }

 private:
  std::vector<CommandSpec> commands_;
};

// Takes every argument of the command out of the object, in table order; the first failure
// is the call's message.
Result<Args> decode_args(const CommandSpec& spec, const json& args);

// The table of every command whose operation exists.
const CommandTable& command_table();

}  // namespace quarn::app
