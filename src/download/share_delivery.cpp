/*
 * Fetches chosen items of a share and delivers them either to a plain folder or to a registered
 * game installation. Before downloading, each route looks up the manifest, checks the difficulty
 * selection, requests grants and compares them with that manifest. The folder route stops at the
 * first failing item, while the installation routes stage one archive after another in a temporary
 * folder, validate its content, import it and note the result in a shared report. Stable archives
 * go through the queue manager and lazer ones are linked into "Imports". The staging folder has to
 * live until the last item is done, because archives are imported from it.
 */
#include "quarn/download/share_delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <variant>

#include "quarn/archive/files_io.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/beneath.hpp"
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

// Used when the lookup itself worked but found no record for the id, so it differs from a database
// error.
constexpr std::string_view GONE = "Selected installation is no longer registered";
// Further numbered names tried when the one before is taken in "Imports".
constexpr int IMPORT_NAME_ATTEMPTS = 64;

// Nothing means no difficulties were picked for this item, so the whole archive is wanted. The
// keys were lowered by validate_difficulty_selection, which is why the digest is lowered here.
// Passing the caller's raw selection would miss a key such as "ABC" when looking for "abc", and
// the item would count as unrestricted.
std::optional<std::vector<std::string>> chosen_for(const ShareItemGrant& grant,
                                                   const DifficultySelection& selection) {
  const auto found = selection.find(text::ascii_lower(grant.sha256));
  if (found == selection.end()) return std::nullopt;
  return found->second;
}

// Only beatmaps can be found this way. When the library gives no answer the item counts as not
// present, so doubt leads to a download rather than to a skipped item.
bool in_local_library(const ShareItemGrant& grant,
                      const std::optional<std::vector<std::string>>& chosen) {
  if (grant.content_type != "beatmap") return false;
  std::vector<library::ShareDifficulty> difficulties;
  for (const auto& d : grant.difficulties) difficulties.push_back({d.path, d.version, d.md5});
  const auto present = library::is_beatmap_in_local_library(grant.title, difficulties, chosen);
  // Both halves are needed: the first tells whether there is an answer, the second what it is.
  return present && *present;
}

// What prove_share hands on once its checks have passed. The selection is the validated copy with
// lowered keys, not the one the caller sent, and the grants have been matched against the
// manifest.
struct Proved {
  library::InstallationRecord installation;
  std::vector<ShareItemGrant> grants;
  DifficultySelection selection;
};

// The kind is compared with the registered record, and the two texts keep a wrong choice apart
// from a folder that has vanished. The views point at string literals, so they stay valid for the
// whole run.
struct Flavour {
  std::string_view kind;
  std::string_view unavailable_kind;  // the kind is wrong or the record is marked unavailable
  std::string_view missing_folder;    // the folder is gone right now
};

constexpr Flavour STABLE{"stable", "Choose an available registered osu!stable installation",
                         "Selected Stable installation is unavailable"};
constexpr Flavour LAZER{"lazer", "Choose an available registered osu!lazer installation",
                        "Selected Lazer installation is unavailable"};

// A failed query passes its own error on; an id without a record becomes GONE. Callers therefore
// hold a real record whenever this succeeds.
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
  // Local checks run from cheap to costly: the record, then the folder on disk, then its inner
  // places. The first failure ends the call before any request is sent.
  QUARN_TRY(library::InstallationRecord installation, installation_of(installation_id));
  if (installation.kind != flavour.kind || !installation.available)
    return fail(std::string(flavour.unavailable_kind));
  // The record can still say available after the folder was moved or unmounted, so the disk is
  // asked as well.
  if (!files::is_directory(installation.path)) return fail(std::string(flavour.missing_folder));
  // Nothing is asked of the service for an installation that grants nothing.
  if (flavour.kind == STABLE.kind) {
    // Just the status matters here. The import functions repeat this check after the requests,
    // since the folders can change while the service answers.
    QUARN_TRY_STATUS(library::stable_folders(installation));
  } else {
    QUARN_TRY_STATUS(library::checked_places(installation));
  }
  QUARN_TRY(const ShareLookup manifest, lookup_collection(base, code, pin, stop));
  // Checked before grants are requested, so a selection that doesn't fit the manifest never leads
  // to a grant request.
  QUARN_TRY(DifficultySelection selection,
            validate_difficulty_selection(items, difficulties, manifest));
  QUARN_TRY(std::vector<ShareItemGrant> grants, request_grants(base, code, pin, items, stop));
  // Ties the grants to the manifest fetched above. Without it a grant with another title, size or
  // type would be downloaded under the user's choice.
  if (!grants_match_manifest(items, grants, manifest))
    return fail("Download grants do not match the displayed share manifest");
  return Proved{std::move(installation), std::move(grants), std::move(selection)};
}

// The staged archive's own name, when it can be handed on as text.
Result<std::string> staged_name(const fs::path& path) {
  // File names on this platform are plain bytes, so one may not be valid UTF-8. The name goes on
  // as text to the queue or as the destination in "Imports", and is refused here rather than
  // altered.
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return fail("Invalid staged filename");
  return name;
}

// The name a copy takes in "Imports" when its own is taken: the safe name's stem, cut on a
// character boundary so that the number and extension still fit in one file name.
std::string numbered_import_name(const ShareItemGrant& grant) {
  return numbered_file_name(grant.title, grant.sha256, grant.content_type);
}

// Copies the staged archive into "Imports" under a hidden name, flushes it, then links it into
// place without replacing anything, so the game never picks up a half-written archive and a
// link planted under the name is never followed. The hidden name carries only the process id
// and a number, so it stays short whatever the title; its lock tells a sweep it is in use.
Result<fs::path> copy_into_imports(const fs::path& staged, const files::OpenedFolder& imports,
                                   const std::string& name, const ShareItemGrant& grant) {
  // The temporary file is made inside "Imports" itself, because a hard link can't cross file
  // systems and the staging folder may be on another one. The callback draws a new number from the
  // shared counter, so a further attempt doesn't repeat the name.
  QUARN_TRY(temp_names::Created made,
            temp_names::create_file(
                imports, temp_names::Form::lazer_copy, {.seq = TEMP_FILE_SEQUENCE.fetch_add(1)},
                [](temp_names::Fields& f) { f.seq = TEMP_FILE_SEQUENCE.fetch_add(1); }));
  files::TempFile temp(imports, std::move(made.path), std::move(made.fd));
  {
    // The inner block closes the source and frees the buffer before the file is linked.
    QUARN_TRY(const files::Fd source, files::open_read(staged));
    std::vector<char> buffer(archive::COPY_BUFFER);
    QUARN_TRY_STATUS(
        archive::copy_fd(source.get(), buffer, [&](const char* data, std::size_t size) {
          return files::write_all(temp.fd().get(), {data, size});
        }));
    // A failed flush returns before the final name exists, so the game sees nothing of this copy.
    if (::fsync(temp.fd().get()) != 0) return fail(files::last_error_text());
  }
  std::string destination = name;
  // This test just picks a likely free name. Another process can still take it before the link is
  // made, so linkat below has the final say. A dangling link counts as taken, because links are
  // not followed.
  if (files::exists_no_follow(imports.fd.get(), destination)) {
    destination = numbered_import_name(grant);
  }
  // At most 64 links are tried. With attempt at 63 an EEXIST makes 63 + 1 >= 64 true and the error
  // is returned; at 62 the loop takes one more name.
  for (int attempt = 0;; ++attempt) {
    // Checks and creates in one step, failing with EEXIST when the name exists. Both names are
    // relative to the open descriptor, so renaming the folder's path meanwhile doesn't redirect
    // the link.
    if (::linkat(imports.fd.get(), temp.path().filename().c_str(), imports.fd.get(),
                 destination.c_str(), 0) == 0) {
      break;
    }
    // Saved at once, since building the next name could change errno. Errors other than EEXIST end
    // the loop, as a new name wouldn't help.
    const int error = errno;
    if (error != EEXIST || attempt + 1 >= IMPORT_NAME_ATTEMPTS)
      return fail(files::errno_text(error));
    destination = numbered_import_name(grant);
  }
  // The path serves the report; the file itself was placed through the descriptor.
  return imports.path / destination;
}

// What every item of an import does up to a verified archive in the staging folder: the
// library check, then the download. None when the item is finished already.
std::optional<VerifiedArchive> stage_item(const ShareItemGrant& grant, const std::string& title,
                                          const std::optional<std::vector<std::string>>& chosen,
                                          const fs::path& staging, StableImportReport& report,
                                          std::stop_token stop) {
  // Asked before the download, so an item the player already has costs no traffic.
  if (in_local_library(grant, chosen)) {
    report.skipped.push_back(title);
    return std::nullopt;
  }
  // A failure is written to the report instead of being returned, which lets the caller go on with
  // the next item. An empty result therefore means skipped or failed, and the report already says
  // which.
  auto outcome =
      download_item(grant, text::decode_utf8_lossy(staging.string()), chosen, std::move(stop));
  if (!outcome) {
    report.failures.push_back({title, outcome.error().message()});
    return std::nullopt;
  }
  // The download step can also find the item in the library, and that counts as skipped just like
  // the check above.
  if (std::holds_alternative<AlreadyInLibrary>(*outcome)) {
    report.skipped.push_back(title);
    return std::nullopt;
  }
  // The other outcome was handled above; std::get would throw if the variant held anything but a
  // verified archive.
  auto archive = std::get<VerifiedArchive>(std::move(*outcome));
  // The flag is only ever raised, so a later item can't hide an earlier warning.
  if (archive.cleanup_warning) report.cleanup_warning = true;
  return archive;
}

// Takes an archive from staging to "Imports": name check, content validation, digest comparison,
// copy, removal. The order matters, because nothing may reach "Imports" before its content and
// digest have been confirmed.
Result<fs::path> import_into_lazer(const ShareItemGrant& grant, const VerifiedArchive& archive,
                                   const files::OpenedFolder& imports) {
  const fs::path staged = archive.path;
  QUARN_TRY(const std::string name, staged_name(staged));
  QUARN_TRY(const archive::ValidatedFile valid, archive::validate_content(staged));
  // The digest that download_item verified and published: the grant's for a whole archive,
  // the cut archive's own when only some difficulties were wanted.
  if (valid.sha256 != archive.sha256) return fail("Validated content checksum did not match");
  QUARN_TRY(const fs::path copied, copy_into_imports(staged, imports, name, grant));
  std::error_code ignored;
  // The copy is already in place, so a failed removal doesn't fail the item. What stays behind is
  // left to remove_staging_folder, whose failure raises the cleanup warning.
  fs::remove(staged, ignored);
  return copied;
}

}  // namespace

ordered_json to_json(const ShareDownloadReport& report) {
  return ordered_json{{"downloaded", report.downloaded},
                      {"already_in_folder", report.already_in_folder},
                      {"cleanup_warning", report.cleanup_warning}};
}

ordered_json to_json(const StableImportFailure& failure) {
  return ordered_json{{"title", failure.title}, {"error", failure.error}};
}

ordered_json to_json(const StableImportReport& report) {
  // Starting from an explicit array makes a report without failures write [] rather than null.
  ordered_json failures = ordered_json::array();
  for (const auto& failure : report.failures) failures.push_back(to_json(failure));
  return ordered_json{{"imported", report.imported},
                      {"skipped", report.skipped},
                      {"failures", std::move(failures)},
                      {"cleanup_warning", report.cleanup_warning}};
}

// The returned TempDir owns the folder, so callers keep it in a variable for as long as they use
// its path.
Result<files::TempDir> create_staging_folder(temp_names::Form form, std::uint64_t sequence) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  // The random part makes every attempt a new name.
  QUARN_TRY(temp_names::Created made,
            temp_names::create_folder(temp, form, {.seq = sequence}, [](temp_names::Fields&) {}));
  return files::TempDir(std::move(made.path), std::move(made.fd));
}

// Callers turn false into a cleanup warning and not into an error, since the items were imported
// by then.
bool remove_staging_folder(files::TempDir& staging) {
  return staging.remove();
}

// The lambda borrows the directory text, which is fine because the other overload finishes before
// this one returns. The folder is opened only when that overload asks for it.
Result<ShareDownloadReport> download_selected_items(std::string base, std::string code,
                                                    std::string pin, std::vector<std::string> items,
                                                    std::string directory,
                                                    DifficultySelection difficulties,
                                                    std::stop_token stop) {
  return download_selected_items(
      std::move(base), std::move(code), std::move(pin), std::move(items),
      [&directory] { return open_existing_folder(directory); }, std::move(difficulties),
      std::move(stop));
}

// Unlike the installation imports this one has no failure list: an item's error ends the call and
// the report is lost, while files written for earlier items are not undone here.
Result<ShareDownloadReport> download_selected_items(std::string base, std::string code,
                                                    std::string pin, std::vector<std::string> items,
                                                    const FolderOpener& open_folder,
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
  // Opened once, at the first item: every item is written beneath the same folder.
  std::optional<files::OpenedFolder> folder;
  for (const auto& grant : grants) {
    // Opening is put off until the grants are proved, so a refused share never touches the folder.
    // With no grants it isn't opened at all.
    if (!folder) {
      QUARN_TRY(files::OpenedFolder opened, open_folder());
      folder = std::move(opened);
    }
    QUARN_TRY(const DownloadOutcome outcome,
              download_item(grant, *folder, chosen_for(grant, selection), stop));
    add_to_folder_report(report, outcome);
  }
  return report;
}

// Returns nothing, because success, skip and failure all end up in the report.
void import_into_stable(const ShareItemGrant& grant, const std::string& title,
                        const std::optional<std::vector<std::string>>& chosen,
                        const fs::path& staging, const StableTarget& target,
                        StableImportReport& report, std::stop_token stop) {
  const auto archive = stage_item(grant, title, chosen, staging, report, std::move(stop));
  if (!archive) return;
  // Run on the spot as a lambda, so that an early return from QUARN_TRY leaves just the lambda.
  // Every failure then still reaches record_import and the failure list.
  auto imported = [&]() -> Result<queue::ImportResult> {
    const fs::path staged = archive->path;
    QUARN_TRY(const std::string name, staged_name(staged));
    QUARN_TRY(const archive::ValidatedFile valid, archive::validate_content(staged));
    // The validated digest goes along with the path, which tells the queue exactly which content
    // was checked. Content other than a beatmap goes to the skins folder and keeps its staged
    // name.
    if (grant.content_type == "beatmap")
      return target.queue.import_verified_beatmap(staged, target.songs, valid.sha256);
    return target.queue.import_verified_archive(staged, target.skins, name, valid.sha256);
  }();
  // Called for success and failure alike, with the queue's result reduced to the path or the
  // error.
  record_import(*archive, imported ? Result<fs::path>(imported->path)
                                   : Result<fs::path>(fail(imported.error())));
  if (!imported) {
    report.failures.push_back({title, imported.error().message()});
    return;
  }
  if (imported->cleanup_warning) report.cleanup_warning = true;
  // The report becomes JSON text, while a path may hold bytes that aren't UTF-8, so it is decoded
  // lossily.
  report.imported.push_back(text::decode_utf8_lossy(imported->path.string()));
}

// Builds openers, not open folders: the installation is looked at each time one is called. They
// hold their own copies of the record, so they don't depend on the caller's reference.
StableTarget stable_target(const library::InstallationRecord& installation,
                           queue::QueueManager queue) {
  const auto opening = [installation](library::StoredFolder which) {
    return [installation, which] { return library::open_stored_folder(installation, which); };
  };
  return StableTarget{opening(library::StoredFolder::songs), opening(library::StoredFolder::skins),
                      std::move(queue)};
}

Result<StableImportReport> download_to_stable_installation(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    std::int64_t installation_id, DifficultySelection difficulties, std::stop_token stop) {
  QUARN_TRY(const Proved proved,
            prove_share(STABLE, base, code, pin, items, installation_id, difficulties, stop));
  // What a copy of the program killed mid-import left must not meet this import.
  leftovers::sweep_all();
  // Checked again because the requests and the sweep took time in which the folders may have
  // changed.
  QUARN_TRY_STATUS(library::stable_folders(proved.installation));
  // Made after the sweep and the checks, so a refused import creates no staging folder.
  QUARN_TRY(files::TempDir staging_folder,
            create_staging_folder(temp_names::Form::share_stage, TEMP_FILE_SEQUENCE.fetch_add(1)));
  const fs::path staging = staging_folder.path();
  StableImportReport report;
  report.imported.reserve(proved.grants.size());
  // One queue serves all items. If it can't be created, the whole call fails before anything is
  // downloaded.
  auto queue = queue::QueueManager::create(queue::default_db_path());
  if (!queue) {
    return fail(queue.error());
  }
  const StableTarget target = stable_target(proved.installation, std::move(*queue));
  // There is no early exit: a failing item is noted and the next one still runs.
  for (const auto& grant : proved.grants) {
    import_into_stable(grant, grant.title, chosen_for(grant, proved.selection), staging, target,
                       report, stop);
  }
  // Must follow the loop, since each import reads its archive from this folder.
  if (!remove_staging_folder(staging_folder)) report.cleanup_warning = true;
  return report;
}

// Follows the same path as the stable import up to the verified archive, but needs no queue:
// copies are linked straight into "Imports" under the checked folder.
Result<StableImportReport> download_to_lazer_installation(
    std::string base, std::string code, std::string pin, std::vector<std::string> items,
    std::int64_t installation_id, DifficultySelection difficulties, std::stop_token stop) {
  QUARN_TRY(const Proved proved,
            prove_share(LAZER, base, code, pin, items, installation_id, difficulties, stop));
  leftovers::sweep_all();
  QUARN_TRY(const auto places, library::checked_places(proved.installation));
  // Made and written through the checked folder's descriptor, so a link put in the way leads
  // the copies nowhere else.
  QUARN_TRY(const files::Fd folder, files::open_without_links(places.folder, O_PATH | O_DIRECTORY));
  auto made = files::make_folders_beneath(folder.get(), "Imports");
  if (!made) {
    struct stat st {};
    // Looks at the entry itself, not at its target, to tell a link named "Imports" from other
    // failures and give it a clearer message. Otherwise the first error is passed on unchanged.
    if (::fstatat(folder.get(), "Imports", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return fail(std::string(IMPORTS_LINK));
    }
    return std::unexpected(std::move(made).error());
  }
  files::Fd imports_fd = std::move(*made);
  const files::OpenedFolder imports{std::move(imports_fd), places.folder / "Imports"};
  QUARN_TRY(files::TempDir staging_folder,
            create_staging_folder(temp_names::Form::lazer_stage, TEMP_FILE_SEQUENCE.fetch_add(1)));
  const fs::path staging = staging_folder.path();
  StableImportReport report;
  report.imported.reserve(proved.grants.size());
  for (const auto& grant : proved.grants) {
    const auto archive =
        stage_item(grant, grant.title, chosen_for(grant, proved.selection), staging, report, stop);
    // stage_item has already put the reason in the report.
    if (!archive) continue;
    const auto copied = import_into_lazer(grant, *archive, imports);
    // Gets the outcome before it is reported, whether the copy worked or not.
    record_import(*archive, copied);
    if (copied) {
      report.imported.push_back(text::decode_utf8_lossy(copied->string()));
    } else {
      report.failures.push_back({grant.title, copied.error().message()});
    }
  }
  if (!remove_staging_folder(staging_folder)) report.cleanup_warning = true;
  return report;
}

// The record is read here just to pick a route; the chosen function reads it again and checks its
// kind. A kind that is neither "lazer" nor "stable" takes the stable route and is refused there by
// prove_share.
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
