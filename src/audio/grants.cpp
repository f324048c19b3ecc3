/*
 * Hands out playable audio as private, size-limited copies in a folder owned by the running
 * process, and takes them back again. Issuing sweeps folders left by dead processes, settles the
 * format, copies through one open descriptor, permits the copy's canonical path and records it,
 * evicting the oldest records to stay within the limits. Revoking drops streams and cached paths
 * before the copies themselves are deleted. The record list and the path cache each have their own
 * mutex, while two atomic counters supply the numbers used in file names.
 */
#include "quarn/audio/grants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "quarn/audio/audio_stream.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/library/audio_revocation.hpp"
#include "quarn/library/database.hpp"
#include "quarn/platform/process.hpp"

namespace quarn::audio {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BUFFER = 65536;
constexpr std::string_view TOO_LARGE = "Audio file exceeds maximum size limit (64MB)";

// Taken with fetch_add, so no two grants in this process share a number even when issued at the
// same moment.
std::atomic<std::uint64_t> GRANT_COUNTER{1};
std::atomic<std::uint64_t> AUDIO_GENERATION{1};

// A fresh random version-4 UUID as 32 lower-case hexadecimal digits.
std::string simple_uuid() {
  if (auto made = uuid::new_v4_simple()) return *made;
  // Only reached when the system's random source fails; the name need only be unique.
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // Eight digits plus the terminating zero; four rounds give the same 32 digits as the normal
    // path.
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    out += part;
  }
  return out;
}

// Returns the extension without its dot and in its original case: "song.MP3" gives "MP3", while
// ".mp3" counts as a bare name and gives nothing. A name ending in a dot gives an empty string,
// which the caller rejects as unsupported.
std::optional<std::string> name_extension(const fs::path& name) {
  const std::string ext = name.extension().string();
  if (ext.empty() || !text::is_valid_utf8(ext)) return std::nullopt;
  return ext.substr(1);
}

// The format named by the file's first bytes, if any.
std::optional<std::string> sniff(int fd) {
  std::array<unsigned char, 12> head{};
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  // An empty or unreadable file has no recognisable format, so the caller falls back on the
  // extension.
  if (n <= 0) return std::nullopt;
  const auto has = [&](std::size_t at, std::string_view magic) {
    return std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  if (n >= 12 && has(0, "RIFF") && has(8, "WAVE")) return "wav";
  if (n >= 4 && has(0, "OggS")) return "ogg";
  if (n >= 3 && has(0, "ID3")) return "mp3";
  // An MPEG frame without a tag starts with eleven set bits: for FF FB, FB & E0 is E0, so it
  // matches.
  if (n >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return "mp3";
  return std::nullopt;
}

// Callers hold the grants mutex and take the record off the list themselves. A copy that is
// already gone is not an error.
void forget(AppHandle* handle, const AudioGrantRecord& record) {
  if (handle != nullptr) handle->forbid_asset(record.grant_path);
  std::error_code ignored;
  fs::remove(record.grant_path, ignored);
}

void clear_cache() {
  auto& cache = get_audio_cache();
  std::unique_lock lock(cache.mutex);
  cache.paths.clear();
}

}  // namespace

ActiveAudioGrants& get_active_audio_grants() {
  // Never destroyed: a connection or the exit clean-up may still reach it while the process
  // ends.
  static auto* grants = new ActiveAudioGrants();
  return *grants;
}

AudioPathCache& get_audio_cache() {
  static auto* cache = new AudioPathCache();
  return *cache;
}

std::uint64_t current_audio_generation() {
  return AUDIO_GENERATION.load();
}

const std::string& session_id() {
  // Made on first use and then fixed for the life of the process, so the folder name stays the
  // same and the sweep can recognise its own folder.
  static const std::string id = simple_uuid();
  return id;
}

fs::path base_audio_grants_dir() {
  const fs::path root = library::app_data_dir() / "audio_grants";
  std::error_code ignored;
  fs::create_directories(root, ignored);
  return root;
}

fs::path session_audio_grants_dir_path() {
  // Gives a name such as "session_4321_" followed by 32 digits. clean_orphaned_sessions parses
  // this layout, so the two must change together.
  return base_audio_grants_dir() / ("session_" + std::to_string(::getpid()) + "_" + session_id());
}

fs::path session_audio_grants_dir() {
  const fs::path dir = session_audio_grants_dir_path();
  // Private to this process's user; an existing folder is fine.
  (void)::mkdir(dir.c_str(), 0700);
  return dir;
}

// Returns the number of bytes copied, which may differ from the size first reported if the file
// changes meanwhile.
Result<std::uint64_t> copy_bounded(int source_fd, const fs::path& destination,
                                   std::uint64_t limit) {
  struct stat st {};
  if (::fstat(source_fd, &st) != 0) {
    return fail("Failed to read source audio metadata", files::last_error_text());
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(std::string(TOO_LARGE));
  // Never an existing file, never through a link; gone again unless the copy is complete.
  files::Fd made = files::create_new(files::FolderEntry::of(destination), O_WRONLY, 0600);
  if (!made) return fail("Failed to create staged audio grant file", files::last_error_text());
  files::TempFile out(destination, std::move(made));
  std::unique_ptr<char[]> buffer(new char[COPY_BUFFER]);
  std::uint64_t total = 0;
  for (;;) {
    // Allows one byte past the limit so that growth is noticed. With a limit of 10 and a file
    // grown to 12, 11 bytes are requested and the total of 11 fails the check below. It also keeps
    // the request above zero, which would look like end of file.
    const std::uint64_t remaining = limit + 1 - total;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BUFFER, remaining));
    // Explicit offsets leave the descriptor's own position out of it. A pipe has no offsets, so
    // the read fails and the partial copy is dropped.
    const ssize_t n = ::pread(source_fd, buffer.get(), want, static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read audio data during staging: " + files::last_error_text());
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file grew while it was copied.
    if (total > limit) return fail(std::string(TOO_LARGE));
    if (const auto written =
            files::write_all(out.fd().get(), {buffer.get(), static_cast<std::size_t>(n)});
        !written) {
      return fail("Failed to write staged audio data: " + written.error().message());
    }
  }
  // Some file systems report a failed write only on close, so the copy is kept only after this
  // succeeds.
  if (!out.close_fd()) {
    return fail("Failed to write staged audio data", files::last_error_text());
  }
  out.keep();
  return total;
}

Result<std::uint64_t> copy_bounded(const fs::path& source, const fs::path& destination,
                                   std::uint64_t limit) {
  files::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return fail("Failed to open source audio file", files::last_error_text());
  return copy_bounded(in.get(), destination, limit);
}

namespace {

// The grant of a source opened already; `in` is empty when it could not be opened, and
// `open_error` then says why.
Result<std::string> grant_from(AppHandle* handle, files::Fd in, const std::string& open_error,
                               const fs::path& source, std::int64_t installation_id,
                               const std::optional<std::string>& hint) {
  clean_orphaned_sessions(base_audio_grants_dir());
  // Read once, so the file name and the record carry the same generation even if it advances
  // during the copy.
  const std::uint64_t generation = AUDIO_GENERATION.load();
  const std::uint64_t counter = GRANT_COUNTER.fetch_add(1);

  // A hint replaces the source name entirely: hint "track" with source "a.ogg" yields no
  // extension, leaving the first bytes to decide.
  std::optional<std::string> extension =
      hint ? name_extension(fs::path(*hint)) : name_extension(source);
  if (extension) {
    *extension = text::ascii_lower(*extension);
    // Rejected whatever the contents are; only a missing extension is left for the first bytes to
    // settle.
    if (*extension != "mp3" && *extension != "ogg" && *extension != "wav") {
      return fail("Unsupported audio extension: ." + *extension);
    }
  }

  // One open serves the sniff and the copy, so what was looked at is what is copied.
  std::optional<std::string> format = in ? sniff(in.get()) : std::nullopt;
  // Contents win over the name: an "a.mp3" that begins with OggS is staged as ".ogg".
  if (!format) format = extension;
  if (!format) {
    return fail("Cannot determine audio format: missing extension and unknown magic bytes");
  }

  const fs::path folder = session_audio_grants_dir();
  const std::string name = "grant_g" + std::to_string(generation) + "_" + std::to_string(counter) +
                           "_" + simple_uuid() + "." + *format;
  const fs::path destination = folder / name;
  // Checked this late so that an unsupported or undeterminable format is reported ahead of the
  // open failure.
  if (!in) return fail("Failed to open source audio file", open_error);
  QUARN_TRY(const std::uint64_t size, copy_bounded(in.get(), destination, MAX_GRANT_BYTES));
  // copy_bounded has already given up its own clean-up, so this guard removes the finished copy if
  // canonicalising fails.
  files::TempFile staged(destination);

  std::error_code ec;
  const fs::path canonical = fs::canonical(destination, ec);
  if (ec) return fail("Failed to canonicalize grant file", files::errno_text(ec.value()));
  staged.keep();
  if (handle != nullptr) handle->allow_asset(canonical);

  {
    auto& grants = get_active_audio_grants();
    std::unique_lock lock(grants.mutex);
    std::uint64_t total = 0;
    // Evicts from the front, the oldest first, until the new grant fits both limits. Comparing
    // with MAX_GRANTS - 1 leaves room for the one about to be added. An empty list ends the loop,
    // so the new grant is always recorded.
    for (const auto& r : grants.records) total += r.size_bytes;
    while (!grants.records.empty() &&
           (grants.records.size() > MAX_GRANTS - 1 || total + size > MAX_TOTAL_GRANT_BYTES)) {
      // Copied because the erase below destroys the element that forget still needs.
      const AudioGrantRecord oldest = grants.records.front();
      grants.records.erase(grants.records.begin());
      total = total > oldest.size_bytes ? total - oldest.size_bytes : 0;
      forget(handle, oldest);
    }
    // Stores the same canonical path that was allowed, so forget later forbids exactly that one.
    grants.records.push_back({installation_id, canonical, source, generation, size});
  }
  return text::decode_utf8_lossy(canonical.string());
}

}  // namespace

Result<std::string> issue_audio_grant(AppHandle* handle, const fs::path& source,
                                      std::int64_t installation_id,
                                      const std::optional<std::string>& hint) {
  // A FIFO must not hold the command up.
  files::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Captured at once, since the sweep in grant_from makes system calls that can overwrite errno.
  const std::string open_error = in ? std::string() : files::last_error_text();
  return grant_from(handle, std::move(in), open_error, source, installation_id, hint);
}

// Opens `at` relative to the folder descriptor; `source` is only recorded and, without a hint,
// supplies the extension.
Result<std::string> issue_audio_grant(AppHandle* handle, int folder, const fs::path& at,
                                      const fs::path& source, std::int64_t installation_id,
                                      const std::optional<std::string>& hint) {
  auto in = files::open_beneath(folder, at, O_RDONLY | O_NONBLOCK);
  if (!in)
    return grant_from(handle, files::Fd(), in.error().message(), source, installation_id, hint);
  return grant_from(handle, std::move(*in), {}, source, installation_id, hint);
}

void revoke_all_audio_grants(AppHandle* handle) {
  audio_stream::deregister_all_streams();
  clear_cache();
  auto& grants = get_active_audio_grants();
  // Held until the last copy is deleted, so a grant being issued is recorded either before the
  // list is emptied or after the clean-up ends.
  std::unique_lock lock(grants.mutex);
  const auto records = std::exchange(grants.records, {});
  for (const auto& record : records) forget(handle, record);
}

void advance_audio_generation() {
  // Existing grants keep their number; only later ones carry the new value.
  AUDIO_GENERATION.fetch_add(1);
}

void revoke_installation_audio_grants(AppHandle* handle, std::int64_t installation_id) {
  auto& grants = get_active_audio_grants();
  // Stable streams carry no installation id; they are found by the copies they serve.
  std::vector<fs::path> copies;
  {
    // The lock covers just this snapshot and is released before the stream and cache calls, which
    // therefore run without the grants mutex.
    std::shared_lock lock(grants.mutex);
    for (const auto& r : grants.records) {
      if (r.installation_id == installation_id) copies.push_back(r.grant_path);
    }
  }
  audio_stream::deregister_installation_streams(installation_id);
  for (const auto& copy : copies) audio_stream::deregister_path_stream(copy);
  clear_cache();
  std::unique_lock lock(grants.mutex);
  // The predicate also deletes the copy, which works because it runs exactly once per record.
  std::erase_if(grants.records, [&](const AudioGrantRecord& r) {
    if (r.installation_id != installation_id) return false;
    forget(handle, r);
    return true;
  });
}

void cleanup_current_session_internal(AppHandle* handle) {
  revoke_all_audio_grants(handle);
  // Uses the variant that does not create the session folder. Removing the whole folder also
  // clears copies that no longer have a record.
  const fs::path dir = session_audio_grants_dir_path();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) fs::remove_all(dir, ec);
}

void clean_orphaned_sessions(const fs::path& root) {
  clean_orphaned_sessions(root, is_pid_alive);
}

void clean_orphaned_sessions(const fs::path& root,
                             const std::function<bool(std::uint32_t)>& is_alive) {
  files::Fd dir_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return;
  // The directory stream now owns the descriptor; without the release it would be closed twice.
  dir_fd.release();
  // Names are collected first so that nothing is removed while the listing is still being read.
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string raw = entry->d_name;
    struct stat st {};
    // Only a real folder; a link named like a session folder is never followed.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    const std::string name = text::decode_utf8_lossy(raw);
    constexpr std::string_view PREFIX = "session_";
    if (!name.starts_with(PREFIX)) continue;
    const std::string_view rest = std::string_view(name).substr(PREFIX.size());
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos) continue;
    // For "session_4321_ab12" the rest is "4321_ab12", giving pid 4321 and tail "ab12". Folders
    // that do not parse are left alone.
    const auto pid = text::parse_plus_decimal<std::uint32_t>(rest.substr(0, underscore));
    if (!pid) continue;
    const std::string_view tail = rest.substr(underscore + 1);
    const std::string_view second = tail.substr(0, tail.find('_'));
    // Keeps this process's own folder whatever the supplied is_alive answers.
    if (*pid == static_cast<std::uint32_t>(::getpid()) && second == session_id()) continue;
    // Pid 0 is never looked up and counts as dead.
    if (*pid != 0 && is_alive(*pid)) continue;
    // The raw name is kept because lossy decoding may have changed bytes that removal needs.
    doomed.push_back(raw);
  }
  // Removed through the folder that was listed, whatever its path names by now.
  for (const auto& name : doomed) (void)files::remove_entry(::dirfd(dir), name, true);
  ::closedir(dir);
}

bool is_pid_alive(std::uint32_t pid) {
  return platform::is_process_alive(pid);
}

void connect_library_revocation() {
  // Order matters: the per-installation function comes first, then the one that revokes
  // everything.
  library::set_audio_revocation({revoke_installation_audio_grants, revoke_all_audio_grants});
}

}  // namespace quarn::audio
