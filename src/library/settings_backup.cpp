/*
 * Turns preferences, installation records, transfer limits and a library snapshot into a JSON
 * backup carrying a SHA-256 of its payload, and reads such a backup back. An export first trims
 * the library to what the format can hold, then validates, hashes and encodes the payload, and
 * only then touches the target through a temporary file and a rename. Preview and restore both go
 * through verified_payload, so neither hands out data that failed the shape, rule or checksum
 * tests. Restoring returns the preferences and transfer limits to the caller and stores nothing
 * itself.
 */
#include "quarn/library/settings_backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/temp_names.hpp"
#include "quarn/common/text.hpp"

namespace quarn::settings_backup {
namespace {

constexpr std::string_view TOO_LARGE = "Settings backup exceeds the 8 MiB limit";
constexpr std::string_view NOT_UTF8 = "Settings backup is not valid UTF-8";
constexpr std::string_view MALFORMED =
    "Settings backup is malformed or contains unsupported fields";
constexpr std::string_view CANNOT_ENCODE = "Could not encode settings backup";
constexpr std::string_view BAD_CHECKSUM = "Settings backup checksum is invalid";
constexpr std::string_view UNCONFIRMED = "Explicit confirmation is required to restore settings";

// Both validate and carried_library use these limits. Lowering one also makes existing backups
// above the new limit unreadable, since validate runs on reading too.
constexpr std::size_t MAX_INSTALLATIONS = 64;
constexpr std::size_t MAX_BEATMAPS = 50'000;
constexpr std::size_t MAX_SKINS = 5'000;

bool is_source(std::string_view text) {
  return text == "stable" || text == "lazer";
}

// U+0000 to U+001F and U+007F to U+009F, in valid UTF-8.
bool has_control_character(std::string_view text) {
  // Scanning bytes is enough because in valid UTF-8 a byte below 0x80 is always a whole character
  // and never part of a longer one.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Sizes are counted in bytes, not characters: a name of 65 two-byte letters is 130 bytes long and
// is refused. Unlike the library entries below, the name and path here must be non-empty and free
// of control characters.
bool valid_installation(const BackupInstallation& installation) {
  return !installation.name.empty() && installation.name.size() <= 128 &&
         !has_control_character(installation.name) && !installation.path.empty() &&
         installation.path.size() <= 4096 && !has_control_character(installation.path) &&
         (installation.kind == "stable" || installation.kind == "lazer");
}

// Empty texts are accepted; only the byte lengths and the source are checked. The export filter
// and validate share this predicate, so an entry that the filter keeps cannot fail validation
// later.
bool valid_beatmap(const indexer::LocalBeatmapMeta& meta) {
  return meta.title.size() <= 512 && meta.artist.size() <= 512 && meta.creator.size() <= 256 &&
         meta.version.size() <= 256 && meta.tags.size() <= 4096 && meta.folder_name.size() <= 512 &&
         meta.osu_file_path.size() <= 4096 && is_source(meta.source);
}

bool valid_skin(const indexer::LocalSkinMeta& meta) {
  return meta.name.size() <= 256 && meta.creator.size() <= 256 && meta.path.size() <= 4096 &&
         meta.file_count <= 100'000 && is_source(meta.source);
}

// The member names and their order feed the checksum, so changing either here makes backups
// already on disk fail to verify.
ordered_json payload_json(const BackupPayload& payload) {
  ordered_json installations = ordered_json::array();
  for (const BackupInstallation& installation : payload.installations) {
    ordered_json entry = ordered_json::object();
    entry["name"] = installation.name;
    entry["kind"] = installation.kind;
    entry["path"] = installation.path;
    entry["is_default"] = installation.is_default;
    installations.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["schema_version"] = payload.schema_version;
  out["preferences"] = to_json(payload.preferences);
  out["installations"] = std::move(installations);
  out["transfer_limits"] = transfer_limits::to_json(payload.transfer_limits);
  out["library"] = indexer::to_json(payload.library);
  return out;
}

// nlohmann's writer is the canonical form: no white space, the declared member order, only
// the mandatory escapes with lower-case \u00xx, and everything else as UTF-8 bytes. It refuses
// text that is not UTF-8.
Result<std::string> dump(const ordered_json& value, int indent) {
  // The writer reports bad text by throwing, so the exception is turned into a failed Result here
  // and callers need only one way of handling errors.
  try {
    return value.dump(indent);
  } catch (const json::exception&) {
    return fail(std::string(CANNOT_ENCODE));
  }
}

Result<Preferences> read_preferences(const json& value) {
  using json_read::field;
  // Unknown members are refused because the checksum is recomputed from the parsed fields: a
  // member that was merely ignored would not be covered by it.
  return json_read::read_record<Preferences>(value, json_read::Unknown::refuse,
                                             field("language", &Preferences::language),
                                             field("theme", &Preferences::theme));
}

Result<BackupInstallation> read_installation(const json& value) {
  using json_read::field;
  using I = BackupInstallation;
  return json_read::read_record<I>(value, json_read::Unknown::refuse, field("name", &I::name),
                                   field("kind", &I::kind), field("path", &I::path),
                                   field("is_default", &I::is_default));
}

// A member read whole by a record's own reader.
template <typename T, Result<T> (*read)(const json&)>
Result<T> nested(json_read::ObjectReader& reader, std::string_view key) {
  // A missing key fails here, before the record's reader runs. The reader is a template argument,
  // so each instantiation has the plain signature that field takes for a custom reader.
  QUARN_TRY(const json* value, reader.required(key));
  return read(*value);
}

Result<BackupPayload> read_payload(const json& value) {
  using json_read::field;
  using P = BackupPayload;
  // This settles only the shape and types. Ranges, lengths, counts and the schema version are left
  // to validate, which verified_payload calls next.
  return json_read::read_record<P>(
      value, json_read::Unknown::refuse, field("schema_version", &P::schema_version),
      field("preferences", &P::preferences, nested<Preferences, read_preferences>),
      field("installations", &P::installations, json_read::list_of(read_installation)),
      field("transfer_limits", &P::transfer_limits,
            nested<transfer_limits::TransferLimits, transfer_limits::read>),
      field("library", &P::library, nested<indexer::LibrarySnapshot, indexer::read_snapshot>));
}

struct Envelope {
  BackupPayload payload;
  std::string sha256;
};

// Each fault found here, from broken JSON to a missing member, gives the same MALFORMED message,
// so the caller does not learn which member was at fault.
Result<Envelope> read_envelope(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(std::string(MALFORMED));
  auto parsed = json_read::parse_strict(text);
  if (!parsed) return fail(std::string(MALFORMED));
  auto reader = json_read::ObjectReader::open(*parsed, json_read::Unknown::refuse);
  if (!reader) return fail(std::string(MALFORMED));
  Envelope envelope;
  // The result points to the payload inside parsed, so parsed has to stay alive until read_payload
  // has copied the fields out.
  const auto payload = reader->required("payload");
  if (!payload) return fail(std::string(MALFORMED));
  auto read = read_payload(**payload);
  auto sha256 = reader->required_string("sha256");
  // The short circuit means finish is reached only once both known members have been read.
  if (!read || !sha256 || !reader->finish()) return fail(std::string(MALFORMED));
  envelope.payload = std::move(*read);
  envelope.sha256 = std::move(*sha256);
  return envelope;
}

// Steps shared by preview and restore: size, shape, rules, checksum.
Result<BackupPayload> verified_payload(std::string_view text) {
  // The size is tested before parsing, so an oversized text never costs a parse. Text of exactly
  // the limit is accepted.
  if (text.size() > MAX_BACKUP_BYTES) return fail(ErrorKind::too_large, std::string(TOO_LARGE));
  QUARN_TRY(Envelope envelope, read_envelope(text));
  QUARN_TRY_STATUS(validate(envelope.payload));
  // The expected digest is taken from the payload as parsed and written again in canonical form,
  // not from the bytes of the file. Indentation in the file therefore does not affect the result.
  QUARN_TRY(const std::string expected, digest(envelope.payload));
  // The stored digest must have the form of a SHA-256 in hex, and the comparison ignores letter
  // case, so an upper-case digest matches too.
  if (!digest::is_sha256_hex(envelope.sha256) || !text::ascii_iequals(envelope.sha256, expected)) {
    return fail(std::string(BAD_CHECKSUM));
  }
  // The move is written out because a member of a local variable is not moved implicitly on
  // return; without it the whole library would be copied.
  return std::move(envelope.payload);
}

// At most 8 MiB and one byte, so an oversized file costs no more than that.
Result<std::string> read_bounded(const files::Fd& fd) {
  std::string bytes;
  bytes.reserve(64 * 1024);
  char buffer[65536];
  // The loop may end with one byte more than the limit, and that extra byte is how a caller can
  // tell an oversized file from one that just fits.
  while (bytes.size() <= MAX_BACKUP_BYTES) {
    // With exactly the limit already read, want is 1: the next read either finds the end of the
    // file or brings the one byte that proves it too large.
    const std::size_t want = std::min(sizeof buffer, MAX_BACKUP_BYTES + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; nothing is lost, so the read is
      // simply repeated.
      if (errno == EINTR) continue;
      return fail(files::last_error_text());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The save dialog has already asked before an existing file is replaced, so the file is
// written under a hidden temporary name beside it and renamed over it: a reader sees the old
// file or the new one, never a part. The temporary name is short, so that it fits wherever
// the chosen name does.
Status write_backup_file(const files::FolderEntry& target, std::string_view bytes) {
  // Shared by all calls in the process and atomic, so exports running at the same time take
  // different numbers for their temporary names.
  static std::atomic<std::uint64_t> SEQUENCE{0};
  const files::FolderEntry folder = target.parent();
  // Locked so that a sweep of the folder leaves it alone while it is written.
  auto made = temp_names::create_file(folder,
                                      [](int) {
                                        return temp_names::make(temp_names::Form::settings_backup,
                                                                {.seq = SEQUENCE.fetch_add(1)});
                                      },
                                      O_WRONLY, 0644, {.count = 1, .exhausted = {}});
  if (!made) return fail("Could not create settings backup", made.error().message());
  files::TempFile temp(folder.child(made->path.filename()), std::move(made->fd));
  if (auto written = files::write_all(temp.fd().get(), bytes); !written)
    return fail("Could not write settings backup: " + written.error());
  // The data is flushed before the rename. Otherwise a crash could leave the final name pointing
  // at a file whose contents never reached the disk.
  if (::fsync(temp.fd().get()) != 0)
    return fail("Could not write settings backup: " + files::last_error_text());
  // Both names are resolved from the same folder descriptor, so the rename stays within one folder
  // and replaces an existing target in a single step.
  if (::renameat(target.dir, temp.at().c_str(), target.dir, target.at.c_str()) != 0)
    return fail("Could not create settings backup: " + files::last_error_text());
  // Reached only after the rename succeeded, when the temporary name no longer exists. The error
  // returns above leave without calling keep.
  temp.keep();
  return ok();
}

// Library entries the format cannot carry are dropped; a library over the count limits is
// dropped whole.
indexer::LibrarySnapshot carried_library(const indexer::LibrarySnapshot& library) {
  // The counts are taken before filtering: 50,001 beatmaps drop the whole library, skins included,
  // even if the filter would have removed some of them.
  if (library.beatmaps.size() > MAX_BEATMAPS || library.skins.size() > MAX_SKINS) return {};
  indexer::LibrarySnapshot carried;
  // The order of the kept entries is preserved, and since the order is part of the JSON, it is
  // part of the checksum as well.
  std::copy_if(library.beatmaps.begin(), library.beatmaps.end(),
               std::back_inserter(carried.beatmaps), valid_beatmap);
  std::copy_if(library.skins.begin(), library.skins.end(), std::back_inserter(carried.skins),
               valid_skin);
  return carried;
}

}  // namespace

// The match is exact and case-sensitive, so an empty or unknown value is refused and not replaced
// by a default.
bool is_valid(const Preferences& preferences) {
  return (preferences.language == "en" || preferences.language == "fa") &&
         (preferences.theme == "dark" || preferences.theme == "light" ||
          preferences.theme == "system");
}

ordered_json to_json(const Preferences& preferences) {
  ordered_json out = ordered_json::object();
  out["language"] = preferences.language;
  out["theme"] = preferences.theme;
  return out;
}

ordered_json to_json(const BackupPreview& preview) {
  ordered_json out = ordered_json::object();
  out["schema_version"] = preview.schema_version;
  out["installation_count"] = preview.installation_count;
  out["beatmap_count"] = preview.beatmap_count;
  out["skin_count"] = preview.skin_count;
  out["language"] = preview.language;
  out["theme"] = preview.theme;
  out["transfer_limits"] = transfer_limits::to_json(preview.transfer_limits);
  out["paths"] = preview.paths;
  out["checksum_valid"] = preview.checksum_valid;
  return out;
}

BackupPayload payload(const Preferences& preferences,
                      const std::vector<library::InstallationRecord>& installations,
                      const transfer_limits::TransferLimits& limits,
                      const indexer::LibrarySnapshot& library) {
  BackupPayload out;
  // schema_version is not set here: it keeps the default of the struct, and validate later
  // compares it with SCHEMA_VERSION.
  out.preferences = preferences;
  for (const library::InstallationRecord& record : installations) {
    out.installations.push_back({record.name, record.kind, record.path, record.is_default});
  }
  out.transfer_limits = limits;
  out.library = library;
  return out;
}

// Runs both before encoding and after reading, so a rule tightened here also rejects older backups
// that broke it. The first broken rule decides the message.
Status validate(const BackupPayload& payload) {
  if (payload.schema_version != SCHEMA_VERSION) return fail("Unsupported settings backup version");
  if (!is_valid(payload.preferences)) return fail("Invalid settings preference");
  if (payload.installations.size() > MAX_INSTALLATIONS ||
      payload.library.beatmaps.size() > MAX_BEATMAPS || payload.library.skins.size() > MAX_SKINS) {
    return fail("Settings backup exceeds item limits");
  }
  QUARN_TRY_STATUS(transfer_limits::validate(payload.transfer_limits));
  // One bad installation fails the whole payload. An export drops unfit library entries beforehand
  // but does not filter installations, so a bad one stops the export.
  if (!std::all_of(payload.installations.begin(), payload.installations.end(),
                   valid_installation)) {
    return fail("Invalid installation metadata");
  }
  if (!std::all_of(payload.library.beatmaps.begin(), payload.library.beatmaps.end(),
                   valid_beatmap)) {
    return fail("Invalid local beatmap metadata");
  }
  if (!std::all_of(payload.library.skins.begin(), payload.library.skins.end(), valid_skin)) {
    return fail("Invalid local skin metadata");
  }
  return ok();
}

Result<std::string> canonical_json(const BackupPayload& payload) {
  // An indent of -1 puts everything on one line without white space, which is the form that gets
  // hashed; encode uses 2 for the file itself.
  return dump(payload_json(payload), -1);
}

Result<std::string> digest(const BackupPayload& payload) {
  QUARN_TRY(const std::string canonical, canonical_json(payload));
  // A name before :: is looked up without regard to functions, so digest:: here is not the
  // function being defined.
  return digest::sha256_hex(canonical);
}

Result<std::string> encode(const BackupPayload& payload) {
  QUARN_TRY_STATUS(validate(payload));
  // The hash covers the compact form of the payload alone. Hashing the indented payload as it
  // stands in the file gives a different value.
  QUARN_TRY(std::string sha256, digest(payload));
  ordered_json envelope = ordered_json::object();
  envelope["payload"] = payload_json(payload);
  envelope["sha256"] = std::move(sha256);
  QUARN_TRY(std::string bytes, dump(envelope, 2));
  // The limit applies to the finished, indented envelope, because that is the text whose size a
  // reader measures.
  if (bytes.size() > MAX_BACKUP_BYTES) return fail(ErrorKind::too_large, std::string(TOO_LARGE));
  return bytes;
}

ordered_json to_json(const ExportReport& report) {
  ordered_json out = ordered_json::object();
  out["left_out"] = report.left_out;
  // With nothing left out the reason is written as null, so the member is present in either case.
  out["reason"] = report.reason ? ordered_json(*report.reason) : ordered_json(nullptr);
  return out;
}

namespace {

Result<ExportReport> export_at(const files::FolderEntry& target, const BackupPayload& payload) {
  const auto entries = [](const indexer::LibrarySnapshot& library) -> std::uint64_t {
    return library.beatmaps.size() + library.skins.size();
  };
  const std::uint64_t all = entries(payload.library);
  // Works on a copy, so the caller's payload keeps its full library whatever is dropped below.
  BackupPayload carried = payload;
  carried.library = carried_library(payload.library);
  ExportReport report;
  // Repeats the count test of carried_library to pick the right reason, as an emptied library
  // alone does not say why it is empty.
  if (payload.library.beatmaps.size() > MAX_BEATMAPS || payload.library.skins.size() > MAX_SKINS) {
    report = {all, "The library has more entries than a backup can hold, so it was left out"};
  } else if (entries(carried.library) < all) {
    // With 100 beatmaps and 10 skins of which 2 beatmaps have overlong titles, all is 110, 108 are
    // carried and 2 are reported.
    report = {all - entries(carried.library),
              "Library entries with a text or count over the backup's limits were left out"};
  }
  auto bytes = encode(carried);
  // Only a size failure with library entries still aboard is worth a second try; with none left,
  // encoding again would fail in the same way. The report then counts all entries, including those
  // the filter had already dropped.
  if (!bytes && bytes.error().is(ErrorKind::too_large) && entries(carried.library) > 0) {
    carried.library = {};
    report = {all, "The library would make the backup larger than 8 MiB, so it was left out"};
    bytes = encode(carried);
  }
  // An encoding error returns before any file is created, so an existing backup at the target is
  // left untouched.
  if (!bytes) return std::unexpected(std::move(bytes).error());
  QUARN_TRY_STATUS(write_backup_file(target, *bytes));
  return report;
}

}  // namespace

Result<ExportReport> export_to(const std::filesystem::path& path, const BackupPayload& payload) {
  return export_at(files::FolderEntry::of(path), payload);
}

Result<ExportReport> export_to(const files::OpenedFolder& folder, const std::string& name,
                               const BackupPayload& payload) {
  return export_at(folder.entry(name), payload);
}

Result<BackupPreview> preview_json(std::string_view text) {
  // Runs the same checks as a restore, so a backup that previews without error also passes them
  // when the same text is restored.
  QUARN_TRY(const BackupPayload payload, verified_payload(text));
  BackupPreview preview;
  preview.schema_version = payload.schema_version;
  preview.installation_count = payload.installations.size();
  preview.beatmap_count = payload.library.beatmaps.size();
  preview.skin_count = payload.library.skins.size();
  preview.language = payload.preferences.language;
  preview.theme = payload.preferences.theme;
  preview.transfer_limits = payload.transfer_limits;
  for (const BackupInstallation& installation : payload.installations) {
    preview.paths.push_back(installation.path);
  }
  // A wrong checksum has already ended the call with an error, so a preview that is returned can
  // only say true.
  preview.checksum_valid = true;
  return preview;
}

Result<BackupPreview> preview_file(const std::filesystem::path& path) {
  QUARN_TRY(files::Fd fd, files::open_read(path));
  return preview_open_file(std::move(fd));
}

Result<BackupPreview> preview_open_file(files::Fd fd) {
  QUARN_TRY(const std::string bytes, read_bounded(fd));
  // This has to come before the UTF-8 test: an oversized file is cut after a fixed number of
  // bytes, possibly inside a character, and would be reported as bad text.
  if (bytes.size() > MAX_BACKUP_BYTES) return fail(ErrorKind::too_large, std::string(TOO_LARGE));
  if (!text::is_valid_utf8(bytes)) return fail(std::string(NOT_UTF8));
  return preview_json(bytes);
}

Result<RestoredSettings> apply_settings_json(std::string_view text, bool confirmed) {
  // Refused before any parsing, so an unconfirmed call gives this error whatever the text holds.
  if (!confirmed) return fail(std::string(UNCONFIRMED));
  QUARN_TRY(BackupPayload payload, verified_payload(text));
  // The installations and library had to pass the checks too, but they are not returned, so a
  // restore does not bring them back.
  return RestoredSettings{std::move(payload.preferences), payload.transfer_limits};
}

Result<RestoredSettings> apply_settings_file(const std::filesystem::path& path, bool confirmed) {
  // Tested before the file is opened, so without confirmation even a missing file gives the
  // confirmation error. Past this point true can be passed on.
  if (!confirmed) return fail(std::string(UNCONFIRMED));
  QUARN_TRY(files::Fd fd, files::open_read(path));
  return apply_open_file(std::move(fd), true);
}

Result<RestoredSettings> apply_open_file(files::Fd fd, bool confirmed) {
  if (!confirmed) return fail(std::string(UNCONFIRMED));
  // The descriptor was taken by value, so this function owns it and the caller cannot go on using
  // it.
  QUARN_TRY(const std::string bytes, read_bounded(fd));
  if (!text::is_valid_utf8(bytes)) return fail(std::string(NOT_UTF8));
  return apply_settings_json(bytes, true);
}

}  // namespace quarn::settings_backup
