// The command table as data: every command the page may call, with its kind, its arguments
// (key, type, optionality), whether it receives the application handle, and its operation.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// One argument as the table describes it to its readers (tests, the page's wrapper check).
struct ArgSpec {
  std::string key;
  ArgType type;
  // For record arguments: the record's name.
  std::string record;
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

// The operation of one call, bound to its decoded arguments. Replies keep the member order
// their records give them.
using Call = std::function<Answer(CallContext&)>;

struct CommandSpec {
  std::string name;
  Kind kind;
  bool needs_handle;
  // The arguments as the command's argument record declares them, in reading order.
  std::vector<ArgSpec> args;
  // Reads the call's arguments and gives back the operation bound to them.
  std::function<Result<Call>(const json& args)> bind;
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
Result<Call> decode_args(const CommandSpec& spec, const json& args);

// Each command reads its arguments into a record of its own, whose static `members()` gives the
// member table (json_read::field entries, in reading order) that names each key once: a handler
// can only read what the record declares. Plain members are read by their type; an optional
// one takes absence and null alike. A record member is read by record_arg.
template <typename Read>
struct RecordArg {
  // The record's name in the table.
  std::string_view name;
  // Result<Record>(const json&).
  Read read;

  auto operator()(json_read::ObjectReader& reader, std::string_view key) const
      -> std::invoke_result_t<const Read&, const json&> {
    QUARN_TRY(const json* value, reader.required(key));
    return read(*value);
  }
};

template <typename Read>
constexpr RecordArg<Read> record_arg(std::string_view name, Read read) {
  return {name, read};
}

// The arguments of a command that takes none.
struct NoArgs {
  static constexpr auto members() { return std::tuple<>(); }
};

// Whether a command's operation is given the application handle.
struct WithHandle {};
inline constexpr WithHandle WITH_HANDLE{};

namespace command_args {

template <typename T>
constexpr ArgType plain_type() {
  if constexpr (std::is_same_v<T, std::string>)
    return ArgType::text;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return ArgType::i64;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return ArgType::u64;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return ArgType::u32;
  else if constexpr (std::is_same_v<T, bool>)
    return ArgType::boolean;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return ArgType::text_list;
  else if constexpr (std::is_same_v<T, std::map<std::string, std::vector<std::string>>>)
    return ArgType::text_list_map;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return ArgType::optional_text;
  else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>)
    return ArgType::optional_u64;
  else
    static_assert(sizeof(T) == 0, "no argument type for this member; read it with record_arg");
}

template <typename Record, typename T, typename Read>
ArgSpec describe(const json_read::Field<Record, T, Read>& entry) {
  if constexpr (std::is_same_v<Read, std::nullptr_t>) {
    return {std::string(entry.key), plain_type<T>(), {}};
  } else {
    return {std::string(entry.key), ArgType::record, std::string(entry.read.name)};
  }
}

// The object the arguments are read from: a call whose arguments are not an object has none.
const json& object_or_none(const json& args);
std::unexpected<Error> missing(std::string_view command, std::string_view key);
std::unexpected<Error> invalid(std::string_view command, std::string_view key,
                               std::string_view reason);

template <typename Args, typename Record, typename T, typename Read>
Status take(json_read::ObjectReader& reader, std::string_view command, Args& out,
            const json_read::Field<Record, T, Read>& entry) {
  const json* value = reader.optional(entry.key);
  if (value == nullptr) {
    if constexpr (json_read::IS_OPTIONAL<T>) {
      out.*entry.target = T();
      return ok();
    } else {
      return missing(command, entry.key);
    }
  }
  Result<T> taken = [&]() -> Result<T> {
    if constexpr (std::is_same_v<Read, std::nullptr_t>) {
      return json_read::as<T>(*value);
    } else {
      return entry.read(reader, entry.key);
    }
  }();
  if (!taken) return invalid(command, entry.key, taken.error());
  out.*entry.target = std::move(*taken);
  return ok();
}

template <typename Args>
std::vector<ArgSpec> describe_all() {
  return std::apply(
      [](const auto&... entries) { return std::vector<ArgSpec>{describe(entries)...}; },
      Args::members());
}

// Every member in table order; the first failure is the call's message.
template <typename Args>
Result<Args> read(std::string_view command, const json& args) {
  QUARN_TRY(auto reader,
            json_read::ObjectReader::open(object_or_none(args), json_read::Unknown::ignore));
  Args out{};
  Status status = ok();
  std::apply(
      [&](const auto&... entries) {
        (void)((status = take(reader, command, out, entries)) && ...);
      },
      Args::members());
  QUARN_TRY_STATUS(status);
  return out;
}

template <typename Args, typename Run>
CommandSpec make(std::string name, Kind kind, bool needs_handle, Run run) {
  static_assert(std::is_invocable_v<const Run&, const Args&, CallContext&>,
                "a command's operation takes its argument record and the call's context");
  CommandSpec spec{name, kind, needs_handle, describe_all<Args>(), {}};
  spec.bind = [name = std::move(name), run = std::make_shared<const Run>(std::move(run))](
                  const json& args) -> Result<Call> {
    QUARN_TRY(Args decoded, read<Args>(name, args));
    return Call([run, decoded = std::move(decoded)](CallContext& context) -> Answer {
      return (*run)(decoded, context);
    });
  };
  return spec;
}

}  // namespace command_args

// A command whose operation `run(const Args&, CallContext&)` answers it.
template <typename Args = NoArgs, typename Run>
CommandSpec command(std::string name, Kind kind, Run run) {
  return command_args::make<Args>(std::move(name), kind, false, std::move(run));
}

// The same, for an operation that is given the application handle in its context.
template <typename Args = NoArgs, typename Run>
CommandSpec command(std::string name, Kind kind, WithHandle /*given*/, Run run) {
  return command_args::make<Args>(std::move(name), kind, true, std::move(run));
}

// What an operation's result answers: its failure; or else null for a bare success, and for a
// value the JSON its type's to_json gives.
Result<ordered_json> reply(const Status& status);

template <typename T>
Result<ordered_json> reply(const Result<T>& result) {
  if (!result) return fail(result.error());
  return ordered_json(to_json(*result));
}

// The table of every command whose operation exists.
const CommandTable& command_table();

}  // namespace quarn::app
