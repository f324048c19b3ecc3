#include "quarn/download/share_delivery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <variant>

#include "quarn/archive/files_io.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/file_names.hpp"
#include "quarn/download/leftovers.hpp"
#include "quarn/download/share_client.hpp"
#include "quarn/download/verified_download.hpp"
#include "quarn/library/database.hpp"
#include "quarn/library/indexer_folders.hpp"
#include "quarn/library/installation_places.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/local_presence.hpp"

namespace quarn::share_download {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view GONE = "Selected installation is no longer registered";
// Further numbered names tried when the one before is taken in "Imports".
constexpr int IMPORT_NAME_ATTEMPTS = 64;

std::optional<std::vector<std::string>> chosen_for(const ShareItemGrant& grant,
                                                   const DifficultySelection& selection) {
  const auto found = selection.find(text::ascii_lower(grant.sha256));
  if (found == selection.end()) return std::nullopt;
  return found->second;
}

bool in_local_library(const ShareItemGrant& grant,
                      const std::optional<std::vector<std::string>>& chosen) {
  if (grant.content_type != "beatmap") return false;
  std::vector<library::ShareDifficulty> difficulties;
  for (const auto& d : grant.difficulties) difficulties.push_back({d.path, d.version, d.md5});
  const auto present = library::is_beatmap_in_local_library(grant.title, difficulties, chosen);
  return present && *present;
}

struct Proved {
  library::InstallationRecord installation;
  std::vector<ShareItemGrant> grants;
  DifficultySelection selection;
};

struct Flavour {
  std::string_view kind;
  std::string_view unavailable_kind;  // the kind is wrong or the record is marked unavailable
  std::string_view missing_folder;    // the folder is gone right now
};

constexpr Flavour STABLE{"stable", "Choose an available registered osu!stable installation",
                         "Selected Stable installation is unavailable"};
constexpr Flavour LAZER{"lazer", "Choose an available registered osu!lazer installation",
                        "Selected Lazer installation is unavailable"};

Result<library::InstallationRecord> installation_of(std::int64_t id) {
  QUARN_TRY(auto found, library::find_installation(id));
  if (!found) return fail(std::string(GONE));
  return std::move(*found);
}

// The checks and requests both imports begin with, in their order.
Result<Proved> prove_share(const Flavour& flavour, const std::string& base, const std::string& code,
                           const std::string& pin, const std::vector<std::string>& items,
                           std::int64_t installation_id, const DifficultySelection& difficulties,
                           std::stop_token stop) {
  QUARN_TRY(library::InstallationRecord installation, installation_of(installation_id));
  if (installation.kind != flavour.kind || !installation.available)
    return fail(std::string(flavour.unavailable_kind));
  if (!files::is_directory(installation.path)) return fail(std::string(flavour.missing_folder));
  // Nothing is asked of the service for an installation that grants nothing.
  if (flavour.kind == STABLE.kind) {
    QUARN_TRY_STATUS(library::stable_folders(installation));
  } else {
    QUARN_TRY_STATUS(library::checked_places(installation));
  }
  QUARN_TRY(const ShareLookup manifest, lookup_collection(base, code, pin, stop));
  QUARN_TRY(DifficultySelection selection,
            validate_difficulty_selection(items, difficulties, manifest));
  QUARN_TRY(std::vector<ShareItemGrant> grants, request_grants(base, code, pin, items, stop));
  if (!grants_match_manifest(items, grants, manifest))
    return fail("Download grants do not match the displayed share manifest");
  return Proved{std::move(installation), std::move(grants), std::move(selection)};
}

// The staged archive's own name, when it can be handed on as text.
Result<std::string> staged_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return fail("Invalid staged filename");
  return name;
}

// The name a copy takes in "Imports" when its own is taken: the safe name's stem, cut on a
// character boundary so that the number and extension still fit in one file name.
std::string numbered_import_name(const ShareItemGrant& grant) {
  const std::string extension(archive_extension(grant.content_type));
  const std::string name = safe_filename(grant.title, grant.sha256, grant.content_type);
  const std::string tail = "-" + std::to_string(TEMP_FILE_SEQUENCE.fetch_add(1)) + "." + extension;
  const std::string_view stem =
      std::string_view(name).substr(0, name.size() - extension.size() - 1);
  return std::string(text::truncate_at_char_boundary(stem, MAX_FILE_NAME_BYTES - tail.size())) +
         tail;
}

// Copies the staged archive into "Imports" under a hidden name, flushes it, then links it into
// place without replacing anything, so the game never picks up a half-written archive and a
// link planted under the name is never followed. The hidden name carries only the process id
// and a number: it stays short whatever the title, and a sweep can tell whose it is.
Result<fs::path> copy_into_imports(const fs::path& staged, const fs::path& imports,
                                   const std::string& name, const ShareItemGrant& grant) {
  const fs::path temp =
      imports / (std::string(leftovers::IMPORT_COPY_PREFIX) + std::to_string(::getpid()) + "-" +
                 std::to_string(TEMP_FILE_SEQUENCE.fetch_add(1)) +
                 std::string(leftovers::IMPORT_COPY_SUFFIX));
  {
    QUARN_TRY(const files::Fd source, files::open_read(staged));
    files::Fd target(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!target) return fail(files::last_error_text());
    std::vector<char> buffer(archive::COPY_BUFFER);
    auto copied = archive::copy_fd(source.get(), buffer, [&](const char* data, std::size_t size) {
      return files::write_all(target.get(), {data, size});
    });
    Status flushed = copied ? Status() : Status(fail(copied.error()));
    if (flushed && ::fsync(target.get()) != 0) flushed = fail(files::last_error_text());
    if (!flushed) {
      ::unlink(temp.c_str());
      return fail(flushed.error());
    }
  }
  fs::path destination = imports / name;
  if (files::exists_no_follow(destination)) destination = imports / numbered_import_name(grant);
  for (int attempt = 0;; ++attempt) {
    if (::link(temp.c_str(), destination.c_str()) == 0) break;
    const int error = errno;
    if (error != EEXIST || attempt + 1 >= IMPORT_NAME_ATTEMPTS) {
      ::unlink(temp.c_str());
      return fail(files::errno_text(error));
    }
    destination = imports / numbered_import_name(grant);
  }
  ::unlink(temp.c_str());
  return destination;
}

// What every item of an import does up to a verified archive in the staging folder: the
// library check, then the download. None when the item is finished already.
std::optional<VerifiedArchive> stage_item(const ShareItemGrant& grant, const std::string& title,
                                          const std::optional<std::vector<std::string>>& chosen,
                                          const fs::path& staging, StableImportReport& report,
                                          std::stop_token stop) {
  if (in_local_library(grant, chosen)) {
    report.skipped.push_back(title);
    return std::nullopt;
  }
  auto outcome =
      download_item(grant, text::decode_utf8_lossy(staging.string()), chosen, std::move(stop));
  if (!outcome) {
    report.failures.push_back({title, outcome.error().message()});
    return std::nullopt;
  }
  if (std::holds_alternative<AlreadyInLibrary>(*outcome)) {
    report.skipped.push_back(title);
    return std::nullopt;
  }
  auto archive = std::get<VerifiedArchive>(std::move(*outcome));
  if (archive.cleanup_warning) report.cleanup_warning = true;
  return archive;
}

Status import_into_lazer(const ShareItemGrant& grant, const VerifiedArchive& archive,
                         const fs::path& imports, StableImportReport& report) {
  const fs::path staged = archive.path;
  QUARN_TRY(const std::string name, staged_name(staged));
  QUARN_TRY(const archive::ValidatedFile valid, archive::validate_content(staged));
  // The digest that download_item verified and published: the grant's for a whole archive,
  // the cut archive's own when only some difficulties were wanted.
  if (valid.sha256 != archive.sha256) return fail("Validated content checksum did not match");
  QUARN_TRY(const fs::path copied, copy_into_imports(staged, imports, name, grant));
  std::error_code ignored;
  fs::remove(staged, ignored);
  report.imported.push_back(text::decode_utf8_lossy(copied.string()));
  return ok();
}

}  // namespace

ordered_json to_json(const ShareDownloadReport& report) {
  return ordered_json{{"downloaded", report.downloaded},
                      {"skipped", report.skipped},
                      {"cleanup_warning", report.cleanup_warning}};
}

ordered_json to_json(const StableImportFailure& failure) {
  return ordered_json{{"title", failure.title}, {"error", failure.error}};
}

ordered_json to_json(const StableImportReport& report) {
  ordered_json failures = ordered_json::array();
  for (const auto& failure : report.failures) failures.push_back(to_json(failure));
  return ordered_json{{"imported", report.imported},
                      {"skipped", report.skipped},
                      {"failures", std::move(failures)},
                      {"cleanup_warning", report.cleanup_warning}};
}

Result<fs::path> create_staging_folder(std::string_view prefix, std::uint64_t sequence) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  return files::create_private_temp_dir(temp, std::string(prefix) + "-" +
                                                  std::to_string(::getpid()) + "-" +
                                                  std::to_string(sequence) + "-");
}

bool remove_staging_folder(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  return !ec && !files::exists_no_follow(staging);
}

Result<ShareDownloadReport> download_selected_items(std::string base, std::string code,
                                                    std::string pin, std::vector<std::string> items,
                                                    std::string directory,
                                                    DifficultySelection difficulties,
                                                    std::stop_token stop) {
  QUARN_TRY(const ShareLookup manifest, lookup_collection(base, code, pin, stop));
  QUARN_TRY(const DifficultySelection selection,
            validate_difficulty_selection(items, difficulties, manifest));
  QUARN_TRY(const std::vector<ShareItemGrant> grants, request_grants(base, code, pin, items, stop));
  if (!grants_match_manifest(items, grants, manifest))
    return fail("Download grants do not match the displayed share manifest");

  ShareDownloadReport report;
  report.downloaded.reserve(grants.size());
  for (const auto& grant : grants) {
    QUARN_TRY(const DownloadOutcome outcome,
              download_item(grant, directory, chosen_for(grant, selection), stop));
    if (const auto* archive = std::get_if<VerifiedArchive>(&outcome)) {
      report.downloaded.push_back(archive->path);
      if (archive->cleanup_warning) report.cleanup_warning = true;
    } else {
      report.skipped.push_back(std::get<AlreadyInLibrary>(outcome).title);
    }
  }
  return report;
}

void import_into_stable(const ShareItemGrant& grant, const std::string& title,
                        const std::optional<std::vector<std::string>>& chosen,
                        const fs::path& staging, const StableTarget& target,
                        StableImportReport& report, std::stop_token stop) {
  const auto archive = stage_item(grant, title, chosen, staging, report, std::move(stop));
  if (!archive) return;
  auto imported = [&]() -> Result<queue::ImportResult> {
    const fs::path staged = archive->path;
    QUARN_TRY(const std::string name, staged_name(staged));
    QUARN_TRY(const archive::ValidatedFile valid, archive::validate_content(staged));
    if (grant.content_type == "beatmap")
      return target.queue.import_verified_beatmap(staged, target.songs, valid.sha256);
    return target.queue.import_verified_archive(staged, target.skins, name, valid.sha256);
  }();
  if (!imported) {
    report.failures.push_back({title, imported.error().message()});
    return;
  }
  if (imported->cleanup_warning) report.cleanup_warning = true;
  report.imported.push_back(text::decode_utf8_lossy(imported->path.string()));
}

Result<StableImportReport> download_to_stable_installation(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    std::int64_t installation_id, DifficultySelection difficulties, std::stop_token stop) {
  QUARN_TRY(const Proved proved,
            prove_share(STABLE, base, code, pin, items, installation_id, difficulties, stop));
  // What a copy of the program killed mid-import left must not meet this import.
  leftovers::sweep_all();
  QUARN_TRY(const library::StableFolders folders, library::stable_folders(proved.installation));
  const fs::path& songs = folders.songs;
  const fs::path& skins = folders.skins;
  QUARN_TRY(const fs::path staging,
            create_staging_folder("tolvek-import", TEMP_FILE_SEQUENCE.fetch_add(1)));
  StableImportReport report;
  report.imported.reserve(proved.grants.size());
  auto queue = queue::QueueManager::create(library::app_data_dir() / "queue.db");
  if (!queue) {
    (void)remove_staging_folder(staging);
    return fail(queue.error());
  }
  const StableTarget target{songs, skins, std::move(*queue)};
  for (const auto& grant : proved.grants) {
    import_into_stable(grant, grant.title, chosen_for(grant, proved.selection), staging, target,
                       report, stop);
  }
  if (!remove_staging_folder(staging)) report.cleanup_warning = true;
  return report;
}

Result<StableImportReport> download_to_lazer_installation(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    std::int64_t installation_id, DifficultySelection difficulties, std::stop_token stop) {
  QUARN_TRY(const Proved proved,
            prove_share(LAZER, base, code, pin, items, installation_id, difficulties, stop));
  leftovers::sweep_all();
  QUARN_TRY(const auto places, library::checked_places(proved.installation));
  const fs::path imports = places.folder / "Imports";
  std::error_code ec;
  fs::create_directories(imports, ec);
  if (ec) return fail(ec.message());
  QUARN_TRY(const fs::path staging,
            create_staging_folder("tolvek-lazer-import", TEMP_FILE_SEQUENCE.fetch_add(1)));
  StableImportReport report;
  report.imported.reserve(proved.grants.size());
  for (const auto& grant : proved.grants) {
    const auto archive =
        stage_item(grant, grant.title, chosen_for(grant, proved.selection), staging, report, stop);
    if (!archive) continue;
    if (auto done = import_into_lazer(grant, *archive, imports, report); !done)
      report.failures.push_back({grant.title, done.error().message()});
  }
  if (!remove_staging_folder(staging)) report.cleanup_warning = true;
  return report;
}

Result<StableImportReport> import_share_items_to_installation(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    std::int64_t installation_id, DifficultySelection difficulties, std::stop_token stop) {
  QUARN_TRY(const auto installation, installation_of(installation_id));
  if (installation.kind == "lazer") {
    return download_to_lazer_installation(std::move(base), std::move(code), std::move(pin),
                                          std::move(items), installation_id,
                                          std::move(difficulties), std::move(stop));
  }
  return download_to_stable_installation(std::move(base), std::move(code), std::move(pin),
                                         std::move(items), installation_id, std::move(difficulties),
                                         std::move(stop));
}

}  // namespace quarn::share_download
