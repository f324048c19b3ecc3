// The places the user has granted the program: what was picked in a file or folder dialog in
// this run, the installations found by discovery and every registered installation, and the
// program's own folders. Every command that reads or writes a path the page names checks it
// here first, so that a script running in the page cannot reach the user's other files.
#pragma once

#include <filesystem>
#include <string_view>

#include "quarn/common/result.hpp"

namespace quarn::path_scope {

inline constexpr std::string_view NOT_CHOSEN =
    "This location was not chosen in this app. Choose it with the file dialog first.";
inline constexpr std::string_view NOT_ABSOLUTE =
    "The location must be an absolute path without NUL bytes.";

// A folder grants itself and everything beneath it; a file grants only itself. Links are
// resolved when the grant is made, so a link replaced later grants nothing new.
void grant_folder(const std::filesystem::path& folder);
void grant_file(const std::filesystem::path& file);

// Refuses a path that is not absolute or holds a NUL byte, then one that, with its links
// resolved (through its nearest existing parent when it does not exist yet), lies outside
// every granted place.
[[nodiscard]] Status check(std::string_view path);

// check() for each path in turn; the first refusal is the answer.
template <typename Paths>
[[nodiscard]] Status check_all(const Paths& paths) {
  for (const auto& path : paths) QUARN_TRY_STATUS(check(path));
  return ok();
}

#ifdef QUARN_TEST_BUILD
// Forgets this run's grants, so that each test starts from none.
void forget_grants_of_this_run();
#endif

}  // namespace quarn::path_scope
