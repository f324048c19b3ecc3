// JSON reading and writing. Readers of stored and received records are strict where a record
// says so: a member given twice is always refused, members a record does not declare are
// refused or ignored per record, and integer widths are kept apart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/common/result.hpp"

namespace quarn {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace json_read {

// How many arrays and objects may enclose one another in a value read from outside. No record
// comes near it; the cap keeps every later copy, comparison and writer (which recurse) off the
// end of the stack.
inline constexpr std::size_t MAX_DEPTH = 64;

// Parses one JSON value; a repeated member in any object, nesting beyond MAX_DEPTH (a failure of
// kind too_large) and anything after the value fail.
Result<json> parse_strict(std::string_view text);

// Same, keeping member order.
Result<ordered_json> parse_strict_ordered(std::string_view text);

// Fails (kind too_large) when a value built elsewhere nests deeper than MAX_DEPTH; walks the
// value without recursing.
Status check_depth(const json& value);

// The name of a value's JSON type as used in mismatch messages ("string", "number", ...); a
// string is quoted up to its first QUOTED_CHARACTERS characters, "..." marking a cut.
inline constexpr std::size_t QUOTED_CHARACTERS = 80;
std::string type_name(const json& value);

// Typed conversions with a description of the mismatch on failure.
Result<std::string> as_string(const json& value);
Result<bool> as_bool(const json& value);
Result<std::int64_t> as_i64(const json& value);
Result<std::uint64_t> as_u64(const json& value);
Result<std::uint32_t> as_u32(const json& value);
Result<double> as_f64(const json& value);
Result<std::vector<std::string>> as_string_list(const json& value);
// An object whose every member is a list of strings.
Result<std::map<std::string, std::vector<std::string>>> as_string_list_map(const json& value);

// A value read by the kind its type names; an optional type takes null as absence.
template <typename T>
Result<T> as(const json& value);

// A fault inside member `key`, as the readers name it: "`key`: fault".
std::string in_member(std::string_view key, std::string_view fault);

enum class Unknown { refuse, ignore };

// Reads an object's members by name, and at the end checks that no undeclared member was there.
class ObjectReader {
 public:
  // Fails unless value is an object.
  static Result<ObjectReader> open(const json& value, Unknown unknown);
  // The same, naming the record in the failure: "invalid type: {type}, expected struct {record}".
  static Result<ObjectReader> open_named(const json& value, std::string_view record,
                                         Unknown unknown);

  bool has(std::string_view key) const;
  // A member that is present and not null.
  bool has_value(std::string_view key) const;

  Result<std::string> required_string(std::string_view key);
  Result<std::optional<std::string>> optional_string(std::string_view key);
  Result<std::int64_t> required_i64(std::string_view key);
  Result<std::optional<std::int64_t>> optional_i64(std::string_view key);
  Result<std::uint64_t> required_u64(std::string_view key);
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key);
  Result<std::uint32_t> required_u32(std::string_view key);
  Result<double> required_f64(std::string_view key);
  Result<bool> required_bool(std::string_view key);
  Result<std::optional<bool>> optional_bool(std::string_view key);
  Result<std::vector<std::string>> required_string_list(std::string_view key);
  // A member that may be left out, giving the empty value; one that is there (null included)
  // must have the type.
  Result<std::string> defaulted_string(std::string_view key);
  Result<std::uint64_t> defaulted_u64(std::string_view key);
  // The raw member; fails when it is missing.
  Result<const json*> required(std::string_view key);
  // The raw member, or nullptr when it is missing.
  const json* optional(std::string_view key);

  // The member read by the kind its type names; an optional type is absent or null.
  template <typename T>
  Result<T> get(std::string_view key);

  // Fails on a member that was never asked for, when unknown members are refused.
  Status finish() const;

 private:
  ObjectReader(const json& object, Unknown unknown) : object_(&object), unknown_(unknown) {}
  const json* object_;
  Unknown unknown_;
  std::set<std::string, std::less<>> seen_;
};

template <typename T>
Result<T> ObjectReader::get(std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>)
    return required_string(key);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return optional_string(key);
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return required_i64(key);
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
    return optional_i64(key);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return required_u64(key);
  else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>)
    return optional_u64(key);
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return required_u32(key);
  else if constexpr (std::is_same_v<T, double>)
    return required_f64(key);
  else if constexpr (std::is_same_v<T, bool>)
    return required_bool(key);
  else if constexpr (std::is_same_v<T, std::optional<bool>>)
    return optional_bool(key);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return required_string_list(key);
  else
    static_assert(sizeof(T) == 0, "no plain JSON kind for this member type; give it a reader");
}

// Whether a member type is optional: absent or null.
template <typename T>
inline constexpr bool IS_OPTIONAL = false;
template <typename T>
inline constexpr bool IS_OPTIONAL<std::optional<T>> = true;

template <typename T>
Result<T> as(const json& value) {
  if constexpr (IS_OPTIONAL<T>) {
    if (value.is_null()) return T();
    QUARN_TRY(auto inner, as<typename T::value_type>(value));
    return T(std::move(inner));
  } else if constexpr (std::is_same_v<T, std::string>)
    return as_string(value);
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return as_i64(value);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return as_u64(value);
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return as_u32(value);
  else if constexpr (std::is_same_v<T, double>)
    return as_f64(value);
  else if constexpr (std::is_same_v<T, bool>)
    return as_bool(value);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return as_string_list(value);
  else if constexpr (std::is_same_v<T, std::map<std::string, std::vector<std::string>>>)
    return as_string_list_map(value);
  else
    static_assert(sizeof(T) == 0, "no plain JSON kind for this type; give it a reader");
}

// A member-table reader for a member that may be left out (see ObjectReader::defaulted_string).
template <typename T>
Result<T> defaulted(ObjectReader& reader, std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>)
    return reader.defaulted_string(key);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return reader.defaulted_u64(key);
  else
    static_assert(sizeof(T) == 0, "no defaulted reader for this member type");
}

// One entry of a record's member table: the JSON key and the record member it fills, read by
// the member's type, or by `read(reader, key)` for members that need more than a plain kind.
template <typename Record, typename T, typename Read = std::nullptr_t>
struct Field {
  std::string_view key;
  T Record::*target;
  Read read = nullptr;
};

template <typename Record, typename T>
constexpr Field<Record, T> field(std::string_view key, T Record::*target) {
  return {key, target};
}

template <typename Record, typename T, typename Read>
constexpr Field<Record, T, Read> field(std::string_view key, T Record::*target, Read read) {
  return {key, target, read};
}

namespace detail {
template <typename Record, typename T, typename Read>
Status fill(ObjectReader& reader, Record& record, const Field<Record, T, Read>& entry) {
  Result<T> value = [&]() -> Result<T> {
    if constexpr (std::is_same_v<Read, std::nullptr_t>) {
      return reader.template get<T>(entry.key);
    } else {
      return entry.read(reader, entry.key);
    }
  }();
  if (!value) return std::unexpected(std::move(value).error());
  record.*entry.target = std::move(*value);
  return ok();
}
}  // namespace detail

// Reads a record from an object by its member table. Members are read in the table's order, so
// a record with several faults always names the same first one; with Unknown::refuse a member
// the table does not name fails after all named ones have been read.
namespace detail {
template <typename Record, typename... Fields>
Result<Record> read_fields(ObjectReader& reader, const Fields&... fields) {
  Record record;
  Status status = ok();
  (void)((status = detail::fill(reader, record, fields)) && ...);
  QUARN_TRY_STATUS(status);
  QUARN_TRY_STATUS(reader.finish());
  return record;
}
}  // namespace detail

template <typename Record, typename... Fields>
Result<Record> read_record(const json& value, Unknown unknown, const Fields&... fields) {
  QUARN_TRY(auto reader, ObjectReader::open(value, unknown));
  return detail::read_fields<Record>(reader, fields...);
}

// The same, naming the record when the value is not an object (see ObjectReader::open_named).
template <typename Record, typename... Fields>
Result<Record> read_named_record(const json& value, std::string_view name, Unknown unknown,
                                 const Fields&... fields) {
  QUARN_TRY(auto reader, ObjectReader::open_named(value, name, unknown));
  return detail::read_fields<Record>(reader, fields...);
}

// Reads every entry of an array with `read`; the first entry that fails is the failure.
template <typename Read>
auto read_list(const json& value, std::string_view key, Read read)
    -> Result<std::vector<typename decltype(read(value))::value_type>> {
  if (!value.is_array()) return fail("`" + std::string(key) + "` is not a sequence");
  std::vector<typename decltype(read(value))::value_type> out;
  out.reserve(value.size());
  for (const auto& entry : value) {
    QUARN_TRY(auto record, read(entry));
    out.push_back(std::move(record));
  }
  return out;
}

// The member `key` read as a list with `read`.
template <typename Read>
auto required_list(ObjectReader& reader, std::string_view key, Read read)
    -> decltype(read_list(std::declval<const json&>(), key, read)) {
  QUARN_TRY(const json* value, reader.required(key));
  return read_list(*value, key, read);
}

// A member-table reader for a list member whose entries `read` reads.
template <typename Read>
constexpr auto list_of(Read read) {
  return [read](ObjectReader& reader, std::string_view key) {
    return required_list(reader, key, read);
  };
}

// Reads every entry of an array with `read`, naming the member in each fault:
// "`key`: invalid type: {type}, expected a sequence", or "`key`: {the entry's fault}".
template <typename Read>
auto read_sequence(const json& value, std::string_view key, Read read)
    -> Result<std::vector<typename decltype(read(value))::value_type>> {
  if (!value.is_array()) {
    return fail(in_member(key, "invalid type: " + type_name(value) + ", expected a sequence"));
  }
  std::vector<typename decltype(read(value))::value_type> out;
  out.reserve(value.size());
  for (const auto& entry : value) {
    auto record = read(entry);
    if (!record) return fail(in_member(key, record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// A member-table reader for a sequence member whose entries `read` reads; with
// `may_be_absent` a member left out is an empty sequence.
template <typename Read>
constexpr auto sequence_of(Read read, bool may_be_absent = false) {
  return [read, may_be_absent](ObjectReader& reader, std::string_view key)
             -> decltype(read_sequence(std::declval<const json&>(), key, read)) {
    if (may_be_absent) {
      const json* value = reader.optional(key);
      if (value == nullptr) return {};
      return read_sequence(*value, key, read);
    }
    QUARN_TRY(const json* value, reader.required(key));
    return read_sequence(*value, key, read);
  };
}

// A member-table reader for a reply read leniently: a member that is missing or of another kind
// reads as absent. Only the plain kinds a reply's flags, counts and texts use are taken.
template <typename T>
Result<std::optional<T>> loose(ObjectReader& reader, std::string_view key) {
  const json* value = reader.optional(key);
  if constexpr (std::is_same_v<T, std::string>) {
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (value != nullptr && value->is_number_unsigned()) return value->get<std::uint64_t>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value != nullptr && value->is_boolean()) return value->get<bool>();
  } else {
    static_assert(sizeof(T) == 0, "no loose reader for this member type");
  }
  return std::optional<T>();
}

// Reads a reply leniently by its member table: a value that is not an object reads as an empty
// one and members the table does not name are passed over.
template <typename Record, typename... Fields>
Result<Record> read_loose_record(const json& value, const Fields&... fields) {
  static const json EMPTY = json::object();
  return read_record<Record>(value.is_object() ? value : EMPTY, Unknown::ignore, fields...);
}

}  // namespace json_read

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string to_json_text(const json& value);
std::string to_json_text(const ordered_json& value);
// The same text appended to `out`, without a string of its own first.
void append_json_text(std::string& out, const json& value);
void append_json_text(std::string& out, const ordered_json& value);
// One string value as that text gives it, quotes and escapes included, appended to `out`.
void append_json_string(std::string& out, std::string_view text);
// Whether that text of `text` is `text` itself between quotes: whole UTF-8 with no byte that is
// escaped.
bool stands_unescaped(std::string_view text);

// Where a long JSON text is written: `text` grows, and once it holds `flush_at` bytes or more,
// `flush` (when set) may take what it wants off its front, so that the text can travel on
// while the rest is still being written.
struct TextOut {
  std::string text;
  std::size_t flush_at = SIZE_MAX;
  std::function<void(std::string&)> flush;

  // Called by the writer after each piece.
  void written() {
    if (flush && text.size() >= flush_at) flush(text);
  }
};

}  // namespace quarn
