// Text identifiers of lazer items, which have no folder or file path of their own:
//   "lazer:install:{id}:set:{set uuid}"
//   "lazer:install:{id}:set:{set uuid}:diff:{difficulty uuid}" optionally followed by ":{extra}"
//   "lazer:install:{id}:skin:{skin uuid}"
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::source_identity {

inline constexpr std::string_view PREFIX = "lazer:install:";

struct LazerSourceIdentity {
  enum class Form { set, difficulty, skin };

  Form form = Form::set;
  std::int64_t installation_id = 0;
  // UUIDs as hyphenated lower-case text. set_id: set and difficulty forms; difficulty_id and
  // extra: difficulty form; skin_id: skin form.
  std::string set_id;
  std::string difficulty_id;
  // Everything after the difficulty id, colons included; the rescan puts the .osu file name
  // there, which may be empty.
  std::string extra;
  std::string skin_id;

  static Result<LazerSourceIdentity> parse(std::string_view text);
  std::string to_source_string() const;

  bool operator==(const LazerSourceIdentity&) const = default;
};

// The data folder of a registered, available lazer installation. Does not consult the opt-in.
Result<std::filesystem::path> resolve_authorized_lazer_root(std::int64_t installation_id);

}  // namespace quarn::source_identity
