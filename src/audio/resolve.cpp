/*
 * Both kinds of reference pass through the same stages: find the installation they belong to,
 * build a cache key, look for an earlier copy, and otherwise have one issued through an open
 * folder descriptor. resolve_beatmap_audio is the outer call; it has
 * resolve_beatmap_audio_internal pick the stable or the lazer branch, then registers the granted
 * copy, not the user's own file, as a stream. The branches share the audio path cache, whose keys
 * begin with the library generation, so advancing the generation leaves earlier entries unmatched.
 * Failures travel up as results with a message.
 */
#include "quarn/audio/resolve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "quarn/audio/audio_stream.hpp"
#include "quarn/audio/grants.hpp"
#include "quarn/common/beneath.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/common/text.hpp"
#include "quarn/lazer/file_store.hpp"
#include "quarn/lazer/lazer_listing.hpp"
#include "quarn/library/indexer_folders.hpp"
#include "quarn/library/installation_places.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/library/source_identity.hpp"

namespace quarn::audio {

namespace fs = std::filesystem;

namespace {

// A header line that starts past this many bytes is not found, and one that straddles the limit
// can yield a cut-off value.
constexpr std::size_t OSU_SCAN_BYTES = 65536;
constexpr std::string_view AUDIO_FILENAME = "AudioFilename:";

std::string as_text(const fs::path& path) {
  return text::decode_utf8_lossy(path.string());
}

// Canonicalising needs the path to exist. The reason for a failure is dropped here, because the
// cache lookup treats it as a plain miss.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// The counterpart that keeps the system's error text, for callers that end the resolution on
// failure.
Result<fs::path> canonical_or_error(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return fail(files::errno_text(ec.value()));
  return out;
}

// Links are followed, so a link to a regular file counts. An error such as a missing path gives
// false, not a failure.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The first 64 KiB of a file, or what of them could be read.
std::string head_of(const files::Fd& in) {
  std::string head(OSU_SCAN_BYTES, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // nothing more comes.
  while (filled < head.size()) {
    const ssize_t n = ::read(in.get(), head.data() + filled, head.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative count an error; both keep the bytes read so far.
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  return head;
}

// The values of the "AudioFilename:" lines in the file's first 64 KiB, in order; the scan
// stops at the first line that is not text.
std::vector<std::string> audio_filenames(const std::string& head) {
  // For example " AudioFilename: a.mp3" gives "a.mp3", and a bare "AudioFilename:" gives an empty
  // string, which is kept in the list; callers must cope with it.
  std::vector<std::string> values;
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    const std::string_view raw = rest.substr(0, feed);
    // Without a further line feed, the text just taken was the last line, and the empty view ends
    // the loop.
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    // A character cut in two by the 64 KiB limit also ends the scan here.
    if (!text::is_valid_utf8(raw)) break;
    const std::string_view line = text::trim(raw);
    if (line.starts_with(AUDIO_FILENAME)) {
      values.emplace_back(text::trim(line.substr(AUDIO_FILENAME.size())));
    }
  }
  return values;
}

// A name that is not UTF-8 gives no hint, and the grant is then issued without one.
std::optional<std::string> file_name_text(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// A cached copy that is still on disk and still allowed.
std::optional<std::string> cached(AppHandle* handle, const std::string& key) {
  auto& cache = get_audio_cache();
  // The shared lock lets lookups run side by side and is held through the file checks. A stale
  // entry is therefore not erased here; the next grant under the same key overwrites it.
  std::shared_lock lock(cache.mutex);
  const auto found = cache.paths.find(key);
  if (found == cache.paths.end()) return std::nullopt;
  const fs::path path = found->second;
  if (!is_file(path)) return std::nullopt;
  const auto canonical = canonical_or_none(path);
  if (!canonical) return std::nullopt;
  // With a null handle there is no scope to ask, so being on disk is enough.
  if (handle != nullptr && !handle->is_asset_allowed(*canonical)) return std::nullopt;
  return as_text(*canonical);
}

// Grants a copy of `source`, read beneath the open folder `root` it lies in.
Result<std::string> grant_and_store(AppHandle* handle, const files::OpenedFolder& root,
                                    const fs::path& source, std::int64_t installation_id,
                                    const std::optional<std::string>& hint,
                                    const std::string& key) {
  // The relative path is what the descriptor needs: root "/osu/Songs/1 A" and source "/osu/Songs/1
  // A/a.mp3" give "a.mp3". It only works because callers pass a source already known to lie inside
  // root.path.
  QUARN_TRY(std::string granted,
            issue_audio_grant(handle, root.fd.get(), source.lexically_relative(root.path), source,
                              installation_id, hint));
  auto& cache = get_audio_cache();
  // Taken only after the copy is finished, so that lookups do not wait while a large file is
  // copied.
  std::unique_lock lock(cache.mutex);
  cache.paths[key] = granted;
  return granted;
}

Result<std::string> resolve_stable(AppHandle* handle, const std::string& reference) {
  QUARN_TRY(const auto installations, library::list());
  std::error_code ec;
  // Links and ".." are resolved first, so the containment tests below compare real locations, not
  // the spelling of the reference.
  const fs::path canonical = fs::canonical(reference, ec);
  if (ec) return fail("Invalid stable path", files::errno_text(ec.value()));

  // The Songs folder is the one stored with the installation, never one its configuration
  // names now.
  const library::InstallationRecord* owner = nullptr;
  std::optional<library::StableFolders> folders;
  for (const auto& record : installations) {
    if (record.kind != "stable" || !record.available) continue;
    auto places = library::checked_places(record);
    if (!places) continue;
    // The first available stable record with a root around the path becomes the owner, so list
    // order decides when roots overlap.
    const bool owns = std::ranges::any_of(
        places->roots(), [&](const fs::path& root) { return files::is_within(canonical, root); });
    if (owns) {
      owner = &record;
      // Both folders must be known, although only Songs is used here; otherwise the owner is found
      // but `folders` stays empty and the resolution fails below.
      if (places->songs && places->skins) folders = {*places->songs, *places->skins};
      break;
    }
  }
  if (owner == nullptr) {
    return fail("Path does not belong to any registered, available Stable installation");
  }
  if (!folders) return fail("Unable to resolve Songs directory for " + owner->name);
  const fs::path& songs = folders->songs;
  // Lying under one of the owner's roots is not enough: a path under a root other than Songs is
  // turned away here.
  if (!files::is_within(canonical, songs)) {
    return fail("Stable audio path must reside within the authorized Songs directory");
  }
  // A file reference stands for the folder around it: "/osu/Songs/1 A/x.osu" searches
  // "/osu/Songs/1 A", and a folder reference searches itself.
  const bool is_reference_file = is_file(canonical);
  const fs::path folder = is_reference_file ? canonical.parent_path() : canonical;

  // Example: "g3:stable:7:/osu/Songs/1 A/x.osu:/osu/Songs". The key holds the reference, not the
  // audio file, so two difficulties in one folder have separate entries, and a hit needs no
  // reading of the .osu file.
  const std::string key = "g" + std::to_string(current_audio_generation()) +
                          ":stable:" + std::to_string(owner->id) + ":" + as_text(canonical) + ":" +
                          as_text(songs);
  if (auto hit = cached(handle, key)) return *hit;

  // What is read is reached through descriptors: the stored Songs folder opened with no link on
  // the way and held to its identity, and the song folder beneath it. A link put in the way
  // after the checks above leads no read out of the Songs folder.
  QUARN_TRY(const files::OpenedFolder opened_songs,
            library::open_stored_folder(*owner, library::StoredFolder::songs));
  // O_PATH gives a descriptor that serves as a starting point for further opens but cannot itself
  // be read or listed.
  auto opened_folder = files::open_beneath(opened_songs.fd.get(), folder.lexically_relative(songs),
                                           O_PATH | O_DIRECTORY);
  if (!opened_folder) {
    return fail("Stable audio path must reside within the authorized Songs directory");
  }
  const files::OpenedFolder song_folder{std::move(*opened_folder), folder};
  test_build::places_opened();

  // A candidate passes only when it is a file inside the song folder with an audio extension.
  const auto usable = [&](const fs::path& candidate) -> Result<std::optional<fs::path>> {
    // Three outcomes: a path to use, an empty optional that sends the caller to its next
    // candidate, or an error that ends the whole resolution. A value such as "../2 B/b.mp3"
    // resolves outside the folder and gives the empty optional.
    QUARN_TRY(const fs::path resolved, canonical_or_error(candidate));
    if (!files::is_within(resolved, folder) || !is_allowed_audio_ext(resolved)) {
      return std::optional<fs::path>();
    }
    return std::optional<fs::path>(resolved);
  };

  // The extension is compared exactly, so "x.OSU" goes straight to the listing below, as does an
  // .osu file that cannot be opened or names nothing usable.
  if (is_reference_file && canonical.extension() == ".osu") {
    // O_NONBLOCK keeps the open from hanging should the name turn out to be a pipe with no writer.
    if (const auto osu = files::open_beneath(song_folder.fd.get(), canonical.filename(),
                                             O_RDONLY | O_NONBLOCK)) {
      for (const auto& value : audio_filenames(head_of(*osu))) {
        // An absolute value replaces `folder` altogether when joined, which is why `usable` tests
        // the resolved result. An empty value names the folder itself and fails the file test.
        const fs::path candidate = folder / value;
        if (!is_file(candidate)) continue;
        QUARN_TRY(const auto resolved, usable(candidate));
        if (!resolved) continue;
        return grant_and_store(handle, song_folder, *resolved, owner->id, file_name_text(*resolved),
                               key);
      }
    }
  }

  // Candidates are tried in name-byte order. A folder that cannot be listed offers none; an
  // entry that cannot be read ends the listing.
  auto listing = files::open_beneath(song_folder.fd.get(), "", O_RDONLY | O_DIRECTORY);
  const auto listed = listing
                          ? files::sorted_entries(std::move(*listing),
                                                  files::ListingOptions{.unreadable_ends_after = 1})
                          : Result<std::vector<files::ListedEntry>>(fail(listing.error()));
  // Gives the loop an existing empty list to walk when listing failed, so that this case ends in
  // the "No valid audio asset" message.
  const std::vector<files::ListedEntry> none;
  for (const auto& listed_entry : listed ? *listed : none) {
    const fs::path entry = folder / listed_entry.name;
    // Tests the entry's own name; `usable` then tests where it leads. A link "a.mp3" pointing at
    // "b.txt" passes here and is skipped there.
    if (!is_file(entry) || !is_allowed_audio_ext(entry)) continue;
    QUARN_TRY(const auto resolved, usable(entry));
    if (!resolved) continue;
    return grant_and_store(handle, song_folder, *resolved, owner->id, file_name_text(*resolved),
                           key);
  }
  return fail("No valid audio asset found in song folder");
}

// ASCII case is ignored, so "Audio.MP3" finds "audio.mp3"; the first match wins. The pointer is
// into set.files and is valid only while the set lives. Null means no match.
const lazer_library::LazerFileMapping* find_file(const lazer_library::LazerBeatmapSet& set,
                                                 std::string_view name) {
  for (const auto& file : set.files) {
    if (text::ascii_iequals(file.filename, name)) return &file;
  }
  return nullptr;
}

Result<std::string> resolve_lazer(AppHandle* handle, const std::string& reference) {
  using source_identity::LazerSourceIdentity;
  // Tested before the reference is even parsed, so nothing of the lazer library is touched while
  // the integration is off.
  if (!library::is_lazer_opt_in_enabled()) {
    return fail("osu!lazer integration is disabled. Opt in via Settings to enable.");
  }
  QUARN_TRY(const LazerSourceIdentity identity, LazerSourceIdentity::parse(reference));
  QUARN_TRY(const fs::path root,
            source_identity::resolve_authorized_lazer_root(identity.installation_id));
  QUARN_TRY(const fs::path store, canonical_or_error(root / "files"));
  // The store's files are read through its descriptor, opened with no link on the way.
  QUARN_TRY(files::Fd store_fd, files::open_without_links(store, O_PATH | O_DIRECTORY));
  const files::OpenedFolder opened_store{std::move(store_fd), store};
  if (identity.form == LazerSourceIdentity::Form::skin) {
    return fail("Audio resolution requested on a skin");
  }
  QUARN_TRY(const auto set, lazer_library::get_lazer_set_info(root, identity.set_id));

  const std::string prefix = "g" + std::to_string(current_audio_generation()) +
                             ":lazer:" + std::to_string(identity.installation_id) +
                             ":set:" + identity.set_id;
  std::string audio_name;
  std::string key;
  // The set form takes the audio name from the set record. Including dateAdded in the key means a
  // set with a new date misses the old entry: "g3:lazer:2:set:ab:1700".
  if (identity.form == LazerSourceIdentity::Form::set) {
    audio_name = set.audioFile;
    if (audio_name.empty()) return fail("No declared audio filename found in beatmap set");
    key = prefix + ":" + std::to_string(set.dateAdded);
  } else {
    const auto difficulty =
        std::find_if(set.difficulties.begin(), set.difficulties.end(),
                     [&](const auto& d) { return d.id == identity.difficulty_id; });
    if (difficulty == set.difficulties.end()) {
      return fail("Requested difficulty ID '" + identity.difficulty_id +
                  "' was not found in beatmap set");
    }
    if (difficulty->filename.empty()) {
      return fail("Difficulty '" + identity.extra + "' has no associated .osu manifest");
    }
    // The difficulty gives only a file name; the set's file list maps that name to the hash under
    // which the store keeps the content.
    const auto* manifest = find_file(set, difficulty->filename);
    if (manifest == nullptr) {
      return fail("Difficulty manifest '" + difficulty->filename +
                  "' not found in beatmap set files");
    }
    QUARN_TRY(const fs::path osu_path, lazer_library::read_lazer_asset(root, manifest->hash));
    auto osu = files::open_beneath(opened_store.fd.get(), osu_path.lexically_relative(store),
                                   O_RDONLY | O_NONBLOCK);
    if (!osu) return fail("Failed to open .osu file", osu.error().message());
    // The first non-empty value is final here, whereas the stable branch goes on to later values
    // when one is unusable.
    for (const auto& value : audio_filenames(head_of(*osu))) {
      if (!value.empty()) {
        audio_name = value;
        break;
      }
    }
    if (audio_name.empty()) {
      return fail("Difficulty '" + difficulty->filename +
                  "' does not declare an AudioFilename header");
    }
    // The difficulty's hash is part of the key, so changed difficulty content leads to a new
    // lookup. Unlike in the stable branch, the .osu file is read before the cache is asked.
    key = prefix + ":diff:" + identity.difficulty_id + ":" + std::to_string(set.dateAdded) + ":" +
          difficulty->hash;
  }
  if (auto hit = cached(handle, key)) return *hit;

  const auto* mapping = find_file(set, audio_name);
  if (mapping == nullptr) {
    return fail("Declared audio file '" + audio_name + "' not found in beatmap set files");
  }
  QUARN_TRY(const fs::path stored, lazer_library::read_lazer_asset(root, mapping->hash));
  // Resolved first so that the containment test sees where the stored file really lies.
  QUARN_TRY(const fs::path asset, canonical_or_error(stored));
  if (!files::is_within(asset, store)) {
    return fail("Audio asset resolves outside authorized files store");
  }
  // Store files have no extension; the declared name tells the format.
  if (!is_allowed_audio_ext(audio_name)) {
    return fail("Audio asset is not an allowed audio format (.mp3, .ogg, .wav)");
  }
  return grant_and_store(handle, opened_store, asset, identity.installation_id, audio_name, key);
}

}  // namespace

// The last extension counts, in any letter case: "song.MP3" passes. A file named just ".mp3" has
// no extension by the path library's rules and is refused.
bool is_allowed_audio_ext(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.empty() || !text::is_valid_utf8(ext)) return false;
  const std::string lower = text::ascii_lower(ext);
  return lower == ".mp3" || lower == ".ogg" || lower == ".wav";
}

// The source names are compared exactly, so "Stable" is unsupported.
Result<std::string> resolve_beatmap_audio_internal(AppHandle* handle, const std::string& source,
                                                   const std::string& reference) {
  if (source == "stable") return resolve_stable(handle, reference);
  if (source == "lazer") return resolve_lazer(handle, reference);
  return fail("Unsupported audio source: '" + source + "'. Must be 'stable' or 'lazer'.");
}

Result<std::string> resolve_beatmap_audio(AppHandle* handle, const std::string& source,
                                          const std::string& folder_or_path) {
  // The system would read the name only up to a NUL byte: another file than the one named.
  if (folder_or_path.find('\0') != std::string::npos) {
    return fail("The location must be an absolute path without NUL bytes.");
  }
  QUARN_TRY(const std::string path, resolve_beatmap_audio_internal(handle, source, folder_or_path));
  std::optional<std::string> extension;
  // Drops the leading dot: ".mp3" becomes "mp3", the form the stream registration expects.
  if (const std::string ext = fs::path(path).extension().string(); !ext.empty()) {
    extension = ext.substr(1);
  }
  std::optional<std::int64_t> installation_id;
  if (source == "lazer") {
    // The call above returns only a path, so the identity is parsed again for its installation id.
    // Stable streams are registered without an id.
    if (auto identity = source_identity::LazerSourceIdentity::parse(folder_or_path)) {
      installation_id = identity->installation_id;
    }
  }
  return audio_stream::register_audio_stream(path, extension, installation_id);
}

}  // namespace quarn::audio
