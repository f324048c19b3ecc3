/*
 * Builds DOM values from JSON text under strict rules, reads typed values out of them and writes
 * them back as text. Parsing drives nlohmann's SAX parser into a builder that stops at a repeated
 * member or at nesting past MAX_DEPTH. The as_* converters check one value and word the error;
 * ObjectReader finds a member, notes its key as seen, runs a converter and puts the member's name
 * before its error. finish() compares the object with the seen keys, so it has to come after the
 * last read. The writers replace broken UTF-8 where the library's default would throw.
 */
#include "quarn/common/json.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarn/common/text.hpp"

namespace quarn::json_read {
namespace {

std::string too_deep_message() {
  return "JSON nested too deeply (more than " + std::to_string(MAX_DEPTH) + " levels)";
}

// A DOM builder that refuses repeated members, which nlohmann's own parser silently merges.
template <typename Json>
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  // Scalars go straight to put(), which attaches them to the innermost open container. Returning
  // false from a handler stops the parse.
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(v)); }
  // The SAX interface demands this handler, but the parser calls it for binary formats such as
  // CBOR, not for JSON text.
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  // The depth is checked before put(), so a refused container is never attached. put() leaves the
  // address of the stored object in last_, which then becomes the parent of what follows.
  bool start_object(std::size_t) override {
    if (!enter()) return false;
    if (!put(Json::object())) return false;
    stack_.push_back(last_);
    if constexpr (ORDERED) keys_.emplace_back();
    return true;
  }
  // Refuses the second `a` of {"a":1,"a":2} before its value is read. Only the innermost open
  // object is searched, so {"a":{"a":1}} passes.
  bool key(string_t& k) override {
    bool repeated = false;
    if constexpr (ORDERED) {
      repeated = !keys_.back().insert(k).second;
    } else {
      repeated = stack_.back()->contains(k);
    }
    if (repeated) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    // One slot is enough: a nested container is attached under this key by put() before any key of
    // its own can overwrite it.
    pending_key_ = k;
    return true;
  }
  // Key events come only directly inside an object, so keys_ has one set per open object and none
  // for arrays; that is why end_array() leaves it alone.
  bool end_object() override {
    stack_.pop_back();
    if constexpr (ORDERED) keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    if (!put(Json::array())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // The library's what() text already tells where the fault is, so the position is not added
  // again.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    (void)position;
    return false;
  }

  // Complete only when the parse succeeded; after a refusal it holds whatever was built up to
  // then.
  Json root;
  std::string error;
  // Kept apart from the message so that parse_with() can report this failure as too_large.
  bool too_deep = false;

 private:
  // The stack size is the number of containers already open. With a limit of 2, [[1]] would pass
  // and the third bracket of [[[1]]] would be refused.
  bool enter() {
    if (stack_.size() < MAX_DEPTH) return true;
    too_deep = true;
    error = too_deep_message();
    return false;
  }

  // Stores a value where the parse stands and points last_ at the stored copy. An empty stack
  // means the top-level value, of which the grammar allows one. Otherwise the parent is an object
  // or an array, since nothing else is pushed. Objects rely on key() having run just before: it
  // refused repeats and set pending_key_.
  bool put(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      last_ = &root;
      return true;
    }
    Json* parent = stack_.back();
    if (parent->is_object()) {
      auto& members = parent->template get_ref<typename Json::object_t&>();
      if constexpr (ORDERED) {
        // The ordered map looks a key up from its first member; the key is new, so append.
        auto& list = static_cast<typename Json::object_t::Container&>(members);
        last_ = &list.emplace_back(pending_key_, std::move(value)).second;
      } else {
        // The plain object is a std::map, whose nodes stay put as others are added.
        last_ = &members.emplace(pending_key_, std::move(value)).first->second;
      }
    } else {
      parent->push_back(std::move(value));
      last_ = &parent->back();
    }
    return true;
  }

  // The ordered map finds members by a linear search, so its keys are also kept in a hash set
  // per open object; without it a large object takes quadratic time.
  static constexpr bool ORDERED = std::is_same_v<Json, ordered_json>;

  // Open containers, innermost last, pointing into the tree under root. The pointers stay valid
  // although arrays and ordered objects are vectors that move their elements on growth: a parent
  // gets no new element while a child is open, and closed children are no longer listed.
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<string_t>> keys_;
  Json* last_ = nullptr;
  string_t pending_key_;
};

// Shared by both public parsers; the DOM type decides whether members keep their order.
template <typename Json>
Result<Json> parse_with(std::string_view text) {
  StrictBuilder<Json> builder;
  bool done = false;
  try {
    // The last argument makes the parser insist on the end of the input after the value, so `{} x`
    // fails. Syntax faults arrive through parse_error(); the catch is for exceptions thrown while
    // building, such as a failed allocation.
    done = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                           true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  // Tested before `done`, which is false here too and would lose the error kind.
  if (builder.too_deep) return fail(ErrorKind::too_large, builder.error);
  if (!done) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  // The root is a member, not a local, so without the move the whole tree would be copied.
  return std::move(builder.root);
}

// For json(5) where text is wanted this gives "invalid type: integer `5`, expected a string".
std::string mismatch(std::string_view wanted, const json& value) {
  return "invalid type: " + type_name(value) + ", expected " + std::string(wanted);
}

}  // namespace

// Members come out sorted by key: {"b":1,"a":2} is walked as a, b. The ordered variant below walks
// it as b, a.
Result<json> parse_strict(std::string_view text) {
  return parse_with<json>(text);
}
Result<ordered_json> parse_strict_ordered(std::string_view text) {
  return parse_with<ordered_json>(text);
}

// Applies the parser's limit to a value already built: the outermost container has depth 1, and
// MAX_DEPTH nested containers pass. The explicit list replaces recursion, so a very deep value
// cannot exhaust the call stack.
Status check_depth(const json& value) {
  // Each open container with the depth of its members.
  std::vector<std::pair<const json*, std::size_t>> open;
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    // Copied, not referenced, because pop_back() destroys the entry.
    const auto [container, depth] = open.back();
    open.pop_back();
    if (depth > MAX_DEPTH) return fail(ErrorKind::too_large, too_deep_message());
    for (const auto& member : *container) {
      if (member.is_structured()) open.emplace_back(&member, depth + 1);
    }
  }
  return ok();
}

// Describes a value for error messages. Scalars are shown with their value, containers only by
// kind, which keeps the message short.
std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string: {
      // At most QUOTED_CHARACTERS of the value, so that a huge value makes no huge message.
      const auto& text = value.get_ref<const std::string&>();
      std::size_t end = 0;
      std::size_t characters = 0;
      // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so the cut never
      // splits a valid character. For "é" (C3 A9) end goes from 0 to 1 to 2 while characters
      // becomes 1.
      while (end < text.size() && characters < QUOTED_CHARACTERS) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        ++characters;
      }
      // dump() adds the quotes and escapes control characters, so a newline in the value cannot
      // break the message's line.
      const std::string quoted =
          json(text.substr(0, end)).dump(-1, ' ', false, json::error_handler_t::replace);
      return "string " + quoted + (end < text.size() ? "..." : "");
    }
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Converters do not coerce between kinds: the number 5 is not accepted as "5", nor 1 as true.
Result<std::string> as_string(const json& value) {
  if (!value.is_string()) return fail(mismatch("a string", value));
  return value.get<std::string>();
}

Result<bool> as_bool(const json& value) {
  if (!value.is_boolean()) return fail(mismatch("a boolean", value));
  return value.get<bool>();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so both forms
// are handled. 9223372036854775807 passes, one more is out of range, and 5.0 is a type mismatch.
Result<std::int64_t> as_i64(const json& value) {
  // Must come first: is_number_integer() is true for unsigned values too, and reading a large one
  // as signed would wrap it to a negative number.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + value.dump() + "`, expected i64");
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail(mismatch("i64", value));
}

namespace {
// A non-negative integer may also be held as signed: "-0" parses so, and so does json(5) built
// in code.
std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}
}  // namespace

Result<std::uint64_t> as_u64(const json& value) {
  if (auto v = non_negative(value)) return *v;
  // Only negative integers get this far, so -1 is reported as an invalid value and 1.5 as an
  // invalid type.
  if (value.is_number_integer()) {
    return fail("invalid value: integer `" + value.dump() + "`, expected u64");
  }
  return fail(mismatch("u64", value));
}

// Integers are accepted as well; beyond 2^53 they may be rounded, so 9007199254740993 reads as
// 9007199254740992.
Result<double> as_f64(const json& value) {
  if (!value.is_number()) return fail(mismatch("f64", value));
  return value.get<double>();
}

Result<std::uint32_t> as_u32(const json& value) {
  if (auto v = non_negative(value)) {
    // Checked before the cast, which would turn 4294967296 into 0.
    if (*v > std::numeric_limits<std::uint32_t>::max()) {
      return fail("invalid value: integer `" + value.dump() + "`, expected u32");
    }
    return static_cast<std::uint32_t>(*v);
  }
  if (value.is_number_integer()) {
    return fail("invalid value: integer `" + value.dump() + "`, expected u32");
  }
  return fail(mismatch("u32", value));
}

// All or nothing: the first item that is not a string ends the read with its error.
Result<std::vector<std::string>> as_string_list(const json& value) {
  if (!value.is_array()) return fail(mismatch("a sequence", value));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    QUARN_TRY(auto text, as_string(item));
    out.push_back(std::move(text));
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> as_string_list_map(const json& value) {
  if (!value.is_object()) return fail(mismatch("a map", value));
  std::map<std::string, std::vector<std::string>> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    QUARN_TRY(auto list, as_string_list(it.value()));
    out.emplace(it.key(), std::move(list));
  }
  return out;
}

std::string in_member(std::string_view key, std::string_view fault) {
  std::string out = "`";
  out += key;
  out += "`: ";
  out += fault;
  return out;
}

// Pointers handed out by required() and optional() lead into the object being read, so they must
// not outlive it.
Result<ObjectReader> ObjectReader::open(const json& value, Unknown unknown) {
  if (!value.is_object()) return fail(mismatch("a map", value));
  return ObjectReader(value, unknown);
}

// Does not mark the key as seen, so a member that is only asked about still counts as unknown in
// finish(). For {"a":null} this is true while has_value() is false.
bool ObjectReader::has(std::string_view key) const {
  return object_->contains(key);
}

bool ObjectReader::has_value(std::string_view key) const {
  auto it = object_->find(key);
  return it != object_->end() && !it->is_null();
}

// Differs from open() only in the error, which names the expected record.
Result<ObjectReader> ObjectReader::open_named(const json& value, std::string_view record,
                                              Unknown unknown) {
  if (!value.is_object()) return fail(mismatch("struct " + std::string(record), value));
  return ObjectReader(value, unknown);
}

// A null member counts as present here; refusing it is left to the converter.
Result<const json*> ObjectReader::required(std::string_view key) {
  auto it = object_->find(key);
  if (it == object_->end()) return fail("missing field `" + std::string(key) + "`");
  seen_.emplace(key);
  return &*it;
}

const json* ObjectReader::optional(std::string_view key) {
  auto it = object_->find(key);
  if (it == object_->end()) return nullptr;
  seen_.emplace(key);
  return &*it;
}

namespace {
// A missing field passes on without the prefix, since that message already names the key. Only
// conversion errors go through in_member().
template <typename T, typename Convert>
Result<T> member(ObjectReader& reader, std::string_view key, Convert convert) {
  QUARN_TRY(const json* value, reader.required(key));
  auto converted = convert(*value);
  if (!converted) return fail(in_member(key, converted.error()));
  return std::move(*converted);
}

template <typename T, typename Convert>
Result<std::optional<T>> optional_member(ObjectReader& reader, std::string_view key,
                                         Convert convert) {
  const json* value = reader.optional(key);
  // Null is treated like an absent member, but optional() has marked it as seen, so finish()
  // accepts it.
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto converted = convert(*value);
  if (!converted) return fail(in_member(key, converted.error()));
  return std::optional<T>(std::move(*converted));
}

// Absent gives T's empty value; a member that is there, null included, must convert.
template <typename T, typename Convert>
Result<T> defaulted_member(ObjectReader& reader, std::string_view key, Convert convert) {
  const json* value = reader.optional(key);
  if (value == nullptr) return T{};
  auto converted = convert(*value);
  if (!converted) return fail(in_member(key, converted.error()));
  return std::move(*converted);
}
}  // namespace

Result<std::string> ObjectReader::required_string(std::string_view key) {
  return member<std::string>(*this, key, as_string);
}
Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) {
  return optional_member<std::string>(*this, key, as_string);
}
Result<std::int64_t> ObjectReader::required_i64(std::string_view key) {
  return member<std::int64_t>(*this, key, as_i64);
}
Result<std::optional<std::int64_t>> ObjectReader::optional_i64(std::string_view key) {
  return optional_member<std::int64_t>(*this, key, as_i64);
}
// For {"n":-1}, reading "n" fails with "`n`: invalid value: integer `-1`, expected u64".
Result<std::uint64_t> ObjectReader::required_u64(std::string_view key) {
  return member<std::uint64_t>(*this, key, as_u64);
}
Result<std::optional<std::uint64_t>> ObjectReader::optional_u64(std::string_view key) {
  return optional_member<std::uint64_t>(*this, key, as_u64);
}
Result<std::uint32_t> ObjectReader::required_u32(std::string_view key) {
  return member<std::uint32_t>(*this, key, as_u32);
}
Result<double> ObjectReader::required_f64(std::string_view key) {
  return member<double>(*this, key, as_f64);
}
Result<std::string> ObjectReader::defaulted_string(std::string_view key) {
  return defaulted_member<std::string>(*this, key, as_string);
}
Result<std::uint64_t> ObjectReader::defaulted_u64(std::string_view key) {
  return defaulted_member<std::uint64_t>(*this, key, as_u64);
}
Result<bool> ObjectReader::required_bool(std::string_view key) {
  return member<bool>(*this, key, as_bool);
}
Result<std::optional<bool>> ObjectReader::optional_bool(std::string_view key) {
  return optional_member<bool>(*this, key, as_bool);
}
Result<std::vector<std::string>> ObjectReader::required_string_list(std::string_view key) {
  return member<std::vector<std::string>>(*this, key, as_string_list);
}

// Reports the first member that neither required() nor optional() looked up. With
// {"a":1,"b":2,"c":3} and only b read, the error names `a`.
Status ObjectReader::finish() const {
  if (unknown_ == Unknown::ignore) return ok();
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (!seen_.contains(it.key())) return fail("unknown field `" + it.key() + "`");
  }
  return ok();
}

}  // namespace quarn::json_read

namespace quarn {

std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
namespace {
// Drives the library's serializer directly so the text lands at the end of `out` without a
// temporary string. The class is in the library's detail namespace, so an upgrade may change it.
template <typename Json>
void append_text(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  // No pretty printing, no ASCII-only escapes and no indentation, matching to_json_text().
  writer.dump(value, false, false, 0);
}
}  // namespace

void append_json_text(std::string& out, const json& value) {
  append_text(out, value);
}
void append_json_text(std::string& out, const ordered_json& value) {
  append_text(out, value);
}

// True when the text can be put between quotes as it is. Empty text qualifies.
bool stands_unescaped(std::string_view text) {
  // Eight bytes at a time: whether any is below 0x20, a quote, a backslash, or not ASCII.
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  // Non-zero exactly when some byte of the word is zero: 0x00 - 0x01 borrows and sets the high
  // bit, while 0x41 - 0x01 = 0x40 does not. A borrow may also flag a higher byte, but only when a
  // zero byte was there already.
  const auto any_zero = [](std::uint64_t w) { return (w - ONES) & ~w & HIGH; };
  std::uint64_t escaped = 0;
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    // Copied because the text may start at any address, and a direct 64-bit load needs alignment.
    std::memcpy(&w, text.data() + i, sizeof w);
    // The first term finds bytes below 0x20: 0x1F - 0x20 wraps to 0xFF, 0x20 - 0x20 gives 0. XOR
    // with a repeated quote or backslash turns a matching byte into zero for any_zero. Bytes from
    // 0x80 up are left to `high`.
    escaped |=
        ((w - ONES * 0x20) & ~w & HIGH) | any_zero(w ^ (ONES * '"')) | any_zero(w ^ (ONES * '\\'));
    high |= w & HIGH;
  }
  // The same tests for the up to seven bytes left over; 19 bytes make two words and a tail of
  // three.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    escaped |= c < 0x20 || c == '"' || c == '\\';
    high |= c & 0x80;
  }
  // Other scripts stand as they are when their UTF-8 is whole; broken bytes are replaced.
  return escaped == 0 && (high == 0 || text::is_valid_utf8(text));
}

// The direct copy must give the same bytes as the library's writer, so the two paths differ only
// in speed.
void append_json_string(std::string& out, std::string_view text) {
  // Anything else (escapes, broken UTF-8) is left to the library's own writer.
  if (!stands_unescaped(text)) return append_text(out, json(text));
  out += '"';
  out += text;
  out += '"';
}

std::string to_json_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace quarn
