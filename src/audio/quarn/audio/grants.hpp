// Audio grants: private copies of beatmap audio in a folder that belongs to this process,
// allowed one by one in the asset scheme, bounded in number and size, withdrawn when the
// library changes and removed at exit. Several copies of the program may share the app data
// folder; each touches another's folder only once that process is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quarn/common/app_handle.hpp"
#include "quarn/common/result.hpp"

namespace quarn::audio {

inline constexpr std::uint64_t MAX_GRANT_BYTES = 64ull * 1024 * 1024;
inline constexpr std::size_t MAX_GRANTS = 50;
inline constexpr std::uint64_t MAX_TOTAL_GRANT_BYTES = 256ull * 1024 * 1024;

struct AudioGrantRecord {
  std::optional<std::int64_t> installation_id;
  std::filesystem::path grant_path;  // canonical; the path allowed in the asset scope
  std::filesystem::path source_path;
  std::uint64_t generation = 0;
  std::uint64_t size_bytes = 0;
};

// The issued grants, oldest first.
struct ActiveAudioGrants {
  std::shared_mutex mutex;
  std::vector<AudioGrantRecord> records;
};

// Resolution key -> granted path; filled and read by the audio resolution.
struct AudioPathCache {
  std::shared_mutex mutex;
  std::map<std::string, std::string> paths;
};

ActiveAudioGrants& get_active_audio_grants();
AudioPathCache& get_audio_cache();
std::uint64_t current_audio_generation();

// 32 lower-case hexadecimal digits, fixed for the life of the process.
const std::string& session_id();

// {app data}/audio_grants, created when missing (a failure is ignored).
std::filesystem::path base_audio_grants_dir();
// {grants root}/session_{pid}_{session id}; not created.
std::filesystem::path session_audio_grants_dir_path();
// The same, created.
std::filesystem::path session_audio_grants_dir();

// Copies at most `limit` bytes from the open source into a new file (which must not exist),
// deleting the partial copy on any failure. Gives the number of bytes copied.
[[nodiscard]] Result<std::uint64_t> copy_bounded(int source_fd,
                                                 const std::filesystem::path& destination,
                                                 std::uint64_t limit);
[[nodiscard]] Result<std::uint64_t> copy_bounded(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination,
                                                 std::uint64_t limit);

// Copies the source into the session folder and allows the copy; gives its canonical path.
// The extension hint is a file name whose extension names the format (lazer store files have
// none of their own). A null handle skips every scope call.
[[nodiscard]] Result<std::string> issue_audio_grant(AppHandle* handle,
                                                    const std::filesystem::path& source,
                                                    std::int64_t installation_id,
                                                    const std::optional<std::string>& hint);
// The same for the source `at` names beneath the open folder `folder`, copied from the
// descriptor that opening gives; `source` is what the grant records.
[[nodiscard]] Result<std::string> issue_audio_grant(AppHandle* handle, int folder,
                                                    const std::filesystem::path& at,
                                                    const std::filesystem::path& source,
                                                    std::int64_t installation_id,
                                                    const std::optional<std::string>& hint);

// Forgets every loopback stream, empties the cache, withdraws and deletes every copy.
void revoke_all_audio_grants(AppHandle* handle);
// A new library generation: later names and keys differ from the previous ones.
void advance_audio_generation();
// The same for one installation's streams and copies; the whole cache is emptied.
void revoke_installation_audio_grants(AppHandle* handle, std::int64_t installation_id);

// Revokes everything and removes this process's session folder. Never fails; repeatable.
void cleanup_current_session_internal(AppHandle* handle);

// Removes the session folders under the grants root whose process has ended. Only real
// folders (links are not followed) named "session_{pid}_{id}" are considered.
void clean_orphaned_sessions(const std::filesystem::path& root);
void clean_orphaned_sessions(const std::filesystem::path& root,
                             const std::function<bool(std::uint32_t)>& is_alive);
bool is_pid_alive(std::uint32_t pid);

// Hands the library's revocation call sites the functions above.
void connect_library_revocation();

}  // namespace quarn::audio
