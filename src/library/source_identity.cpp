/*
 * Converts between the text form of a lazer source and a structured identity, and finds the folder
 * of a lazer installation by its ID. Parsing works on the text alone: it splits at colons, checks
 * each segment and picks one of three forms, which to_source_string writes back. Whether the
 * installation exists is decided only by resolve_authorized_lazer_root, which looks up the record
 * and returns a folder once each check has passed.
 */
#include "quarn/library/source_identity.hpp"

#include <limits>
#include <vector>

#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/library/installation_places.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::source_identity {
namespace {

// Decimal i64 with an optional sign, reporting faults in the order digits are met.
Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      // Negative values are built downwards because the minimum has no positive counterpart. With
      // value -922337203685477580, digit 8 gives exactly the minimum and passes, while for 9 the
      // bound becomes -922337203685477579 and the number is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return fail("number too small to fit in target type");
      }
      value = value * 10 - digit;
    } else {
      // The test comes before the multiplication, as signed overflow is undefined. With value
      // 922337203685477580, digit 7 is accepted and digit 8 is refused.
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return fail("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

// Yields at least one part and keeps empty ones, so "a::b" gives "a", "" and "b". The parts are
// views into text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

Result<std::string> read_uuid(std::string_view what, std::string_view segment) {
  auto uuid = uuid::parse(segment);
  if (!uuid) {
    return fail("Invalid " + std::string(what) + " UUID '" + std::string(segment) +
                "': " + uuid.error());
  }
  return uuid;
}

std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

}  // namespace

Result<LazerSourceIdentity> LazerSourceIdentity::parse(std::string_view text) {
  if (!text.starts_with(PREFIX)) {
    return fail("Invalid lazer source format (expected lazer:install:...): " + quoted(text));
  }
  const auto segments = split(text.substr(PREFIX.size()));
  // From here on segments 0 to 2 exist: the ID, the entity type and its UUID.
  if (segments.size() < 3) return fail("Truncated lazer source identifier: " + quoted(text));

  LazerSourceIdentity identity;
  auto id = parse_i64(segments[0]);
  if (!id) return fail("Invalid lazer installation ID " + quoted(segments[0]) + ": " + id.error());
  // The sign is parsed first so that "-4" gets this message and not one about digits. "+7" is
  // accepted and is written back as "7".
  if (*id <= 0) return fail("Lazer installation ID must be positive, got " + std::to_string(*id));
  identity.installation_id = *id;

  if (segments[1] == "set") {
    QUARN_TRY(identity.set_id, read_uuid("beatmap set", segments[2]));
    if (segments.size() == 3) {
      identity.form = Form::set;
      return identity;
    }
    // Four segments, such as a "diff" without its UUID, match neither this nor the three-segment
    // form and end in the error below.
    if (segments.size() >= 5 && segments[3] == "diff") {
      QUARN_TRY(identity.difficulty_id, read_uuid("difficulty", segments[4]));
      identity.form = Form::difficulty;
      for (std::size_t i = 5; i < segments.size(); ++i) {
        // Puts back the colons that split removed: segments "a" and "b" after the difficulty UUID
        // become the extra text "a:b".
        if (i > 5) identity.extra += ':';
        identity.extra += segments[i];
      }
      return identity;
    }
    return fail("Invalid or trailing segments in lazer set identifier: " + quoted(text));
  }
  if (segments[1] == "skin") {
    // The count is checked before the UUID is read, so with both faults present the trailing
    // segments are the ones reported.
    if (segments.size() > 3) {
      return fail("Unexpected trailing segments in lazer skin identifier: " + quoted(text));
    }
    QUARN_TRY(identity.skin_id, read_uuid("skin", segments[2]));
    identity.form = Form::skin;
    return identity;
  }
  return fail("Unrecognized lazer entity type " + quoted(segments[1]) + " in " + quoted(text));
}

std::string LazerSourceIdentity::to_source_string() const {
  std::string out(PREFIX);
  out += std::to_string(installation_id);
  switch (form) {
    case Form::set:
      return out + ":set:" + set_id;
    case Form::difficulty:
      out += ":set:" + set_id + ":diff:" + difficulty_id;
      // An empty extra adds no colon, so the text then ends with the difficulty UUID.
      if (!extra.empty()) out += ":" + extra;
      return out;
    case Form::skin:
      return out + ":skin:" + skin_id;
  }
  return out;
}

Result<std::filesystem::path> resolve_authorized_lazer_root(std::int64_t installation_id) {
  QUARN_TRY(const auto found, library::find_installation(installation_id));
  const std::string id = std::to_string(installation_id);
  // A failed lookup has already returned above; this is a lookup that worked but found no such
  // record.
  if (!found) return fail("Lazer installation with ID " + id + " not found");
  if (found->kind != "lazer") {
    return fail("Installation with ID " + id + " is not an osu!lazer installation");
  }
  if (!found->available) return fail("Lazer installation with ID " + id + " is unavailable");
  if (!files::is_directory(found->path)) {
    return fail("Lazer installation root '" + found->path + "' does not exist");
  }
  // The folder handed out is the one checked_places gives, not the path in the record, and a
  // failure there means no root is returned.
  QUARN_TRY(const auto places, library::checked_places(*found));
  return places.folder;
}

}  // namespace quarn::source_identity
