// JSON reading and writing. Readers of stored and received records are strict where a record
// says so: a member given twice is always refused, members a record does not declare are
// refused or ignored per record, and integer widths are kept apart.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/common/result.hpp"

namespace quarn {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace json_read {

// Parses one JSON value; a repeated member in any object and anything after the value fail.
Result<json> parse_strict(std::string_view text);

// Same, keeping member order.
Result<ordered_json> parse_strict_ordered(std::string_view text);

// The name of a value's JSON type as used in mismatch messages ("string", "number", ...).
std::string type_name(const json& value);

// Typed conversions with a description of the mismatch on failure.
Result<std::string> as_string(const json& value);
Result<bool> as_bool(const json& value);
Result<std::int64_t> as_i64(const json& value);
Result<std::uint64_t> as_u64(const json& value);
Result<std::uint32_t> as_u32(const json& value);
Result<std::vector<std::string>> as_string_list(const json& value);

enum class Unknown { refuse, ignore };

// Reads an object's members by name, and at the end checks that no undeclared member was there.
class ObjectReader {
 public:
  // Fails unless value is an object.
  static Result<ObjectReader> open(const json& value, Unknown unknown);

  bool has(std::string_view key) const;
  // A member that is present and not null.
  bool has_value(std::string_view key) const;

  Result<std::string> required_string(std::string_view key);
  Result<std::optional<std::string>> optional_string(std::string_view key);
  Result<std::int64_t> required_i64(std::string_view key);
  Result<std::optional<std::int64_t>> optional_i64(std::string_view key);
  Result<std::uint64_t> required_u64(std::string_view key);
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key);
  Result<bool> required_bool(std::string_view key);
  Result<std::optional<bool>> optional_bool(std::string_view key);
  Result<std::vector<std::string>> required_string_list(std::string_view key);
  // The raw member; fails when it is missing.
  Result<const json*> required(std::string_view key);
  // The raw member, or nullptr when it is missing.
  const json* optional(std::string_view key);

  // Fails on a member that was never asked for, when unknown members are refused.
  Status finish() const;

 private:
  ObjectReader(const json& object, Unknown unknown) : object_(&object), unknown_(unknown) {}
  const json* object_;
  Unknown unknown_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace json_read

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string to_json_text(const json& value);
std::string to_json_text(const ordered_json& value);
// The same text appended to `out`, without a string of its own first.
void append_json_text(std::string& out, const json& value);
void append_json_text(std::string& out, const ordered_json& value);

}  // namespace quarn
