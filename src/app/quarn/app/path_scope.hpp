// The places the user has granted the program: what was picked in a file or folder dialog in
// this run, the installations found by discovery in this run, and each registered
// installation's folder with the Songs and Skins folders stored with it. Every command that
// reads or writes a path the page names checks it here first, so that a script running in the
// page cannot reach the user's other files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarn/common/files.hpp"
#include "quarn/common/result.hpp"
#include "quarn/library/installation_places.hpp"

namespace quarn::path_scope {

using library::NOT_CHOSEN;
inline constexpr std::string_view NOT_ABSOLUTE =
    "The location must be an absolute path without NUL bytes.";

enum class Pick { folder, open_file, save_file };

// A folder grants itself and everything beneath it; a file grants only itself. Links are
// resolved when the grant is made, so a link replaced later grants nothing new.
void grant_pick(const std::filesystem::path& path, Pick pick);
// A place discovery found: granted like a picked folder, and open to registration.
void grant_detected(const std::filesystem::path& folder);

// Refuses a path that is not absolute or holds a NUL byte, then one that, with its links
// resolved (through its nearest existing parent when it does not exist yet), lies outside
// every granted place or passes through /proc. The part that exists is opened beneath the
// granted folder, so a link that leads out of it is refused even when it appears after the
// path was resolved.
[[nodiscard]] Status check(std::string_view path);

// check() for each path in turn; the first refusal is the answer.
template <typename Paths>
[[nodiscard]] Status check_all(const Paths& paths) {
  for (const auto& path : paths) QUARN_TRY_STATUS(check(path));
  return ok();
}

// What the path names, opened with `flags` beneath the granted place it lies in, so that the
// lookup that checks it is the one that opens it: a link put on the way since its check leads
// nowhere else. A path refused as check() refuses it is refused here; one the grant holds
// but that cannot be opened answers with the system's text.
[[nodiscard]] Result<files::Fd> open(std::string_view path, int flags);

// A folder may be registered only when a folder dialog or discovery returned exactly this
// path in this run.
[[nodiscard]] Status check_registration(std::string_view path);

// A file that a write replaces must be one a save dialog returned in this run and no write has
// replaced since, and never the program's own files nor an installation's configuration or
// database files.
[[nodiscard]] Status check_replace(std::string_view path);

// check() for a folder, which is then made where missing and opened beneath the granted folder
// it lies in: what is written through the descriptor stays in the grant, whatever a link put
// on the way afterwards says.
[[nodiscard]] Result<files::OpenedFolder> open_folder(std::string_view path);

// An existing folder opened beneath the granted place it lies in, refused as open() refuses;
// `missing` when the granted path names no folder.
[[nodiscard]] Result<files::OpenedFolder> open_existing_folder(std::string_view path,
                                                               std::string_view missing);

// A save pick held for one replacing write. The write spends it once it has succeeded, so a
// second write to the file needs a new pick (the file stays granted for reading); dropped
// unspent (the write failed), the pick is left for another try.
class SaveClaim {
 public:
  SaveClaim() = default;
  explicit SaveClaim(std::uint64_t id) : id_(id) {}
  SaveClaim(SaveClaim&& other) noexcept;
  SaveClaim& operator=(SaveClaim&& other) noexcept;
  SaveClaim(const SaveClaim&) = delete;
  SaveClaim& operator=(const SaveClaim&) = delete;
  ~SaveClaim();
  void spend();

 private:
  void release();
  std::uint64_t id_ = 0;
};

// Where a replacing write goes: the open folder of a file check_replace() accepts, the file's
// name in it, and the pick the write holds. The folder's temporaries that no running copy holds
// are swept first.
struct ReplaceTarget {
  files::OpenedFolder folder;
  std::string name;
  SaveClaim claim;
};
[[nodiscard]] Result<ReplaceTarget> open_replace(std::string_view path);

#ifdef QUARN_TEST_BUILD
// Forgets this run's grants, so that each test starts from none.
void forget_grants_of_this_run();
#endif

}  // namespace quarn::path_scope
