/*
 * Classifies an upload job, checks it, and turns it into JSON and back. validate bounds the raw
 * fields before the job store writes them, while validate_selection_source asks whether the chosen
 * content can still be reached, through file checks for local refs and identity parsing for
 * "lazer:" refs. The form of source_ref picks the lazer branch, the fallback share kind and the
 * skin size limit. to_json and read_upload_job use the same keys, so the two must change together.
 */
#include "quarn/upload/upload_job.hpp"

#include <filesystem>
#include <system_error>

#include "quarn/common/digest.hpp"
#include "quarn/common/text.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "quarn/library/source_identity.hpp"

namespace quarn::upload_jobs {
namespace {

namespace fs = std::filesystem;

// The ":skin:" marker matches at any position but in exact case, while the suffix ignores ASCII
// case, so "Foo.OSK" counts as a skin.
bool marks_skin(std::string_view source) {
  return source.find(":skin:") != std::string_view::npos ||
         text::ends_with_ascii_ci(source, ".osk");
}

}  // namespace

// An explicit content type wins over the ref: "beatmap" with a source of "a.osk" gives beatmap.
// Any other content type falls through to the ref, and a ref without skin marks means beatmap.
ShareKind UploadJob::share_kind() const {
  if (metadata && metadata->contentType) {
    if (*metadata->contentType == "beatmap") return ShareKind::beatmap;
    if (*metadata->contentType == "skin") return ShareKind::skin;
  }
  return marks_skin(source_ref) ? ShareKind::skin : ShareKind::beatmap;
}

bool UploadJob::is_lazer() const {
  return source_ref.starts_with("lazer:");
}

Status UploadJob::validate_selection_source() const {
  if (!is_lazer()) {
    std::error_code ec;
    if (!fs::is_directory(source_ref, ec)) return fail("Selected local content is unavailable");
    for (const auto& entry : selected_difficulties) {
      // The error_code overload reports trouble through ec instead of throwing, so an entry that
      // can't be examined is refused just like one that doesn't exist.
      const auto status = fs::status(entry, ec);
      if (ec || !fs::exists(status)) {
        return fail("Selected difficulty missing: '" + entry + "'");
      }
    }
    return ok();
  }
  if (!library::is_lazer_opt_in_enabled()) return fail(std::string(library::LAZER_DISABLED));
  QUARN_TRY(const auto source, source_identity::LazerSourceIdentity::parse(source_ref));
  // The resolved root is not kept; the lookup runs for its failure, which ends the check before
  // any difficulty is parsed.
  QUARN_TRY_STATUS(source_identity::resolve_authorized_lazer_root(source.installation_id));
  for (const auto& entry : selected_difficulties) {
    QUARN_TRY(const auto difficulty, source_identity::LazerSourceIdentity::parse(entry));
    if (difficulty.form != source_identity::LazerSourceIdentity::Form::difficulty) {
      return fail("Invalid difficulty identity in selected_difficulties: '" + entry + "'");
    }
  }
  return ok();
}

ResumeRefusal resume_refusal() {
  return ResumeRefusal{
      "resume_refused",
      "The server does not provide a safe restart-resume contract: provider continuation "
      "identifiers and part-version checkpoints are not available to the client. Multipart "
      "remains disabled; start a new upload when enabled by a verified server contract."};
}

// Each refusal carries the same INVALID_JOB text, so the caller can't tell which field failed. The
// limits are inclusive, and an empty digest passes because persist_state stores such a job as
// queued.
Status validate(std::string_view account_id, std::string_view source_ref,
                const std::vector<std::string>& selected_difficulties,
                std::string_view package_sha256, std::uint64_t package_size) {
  const auto invalid = [] { return fail(std::string(INVALID_JOB)); };
  if (account_id.empty() || account_id.size() > MAX_ACCOUNT_ID) return invalid();
  if (source_ref.empty() || source_ref.size() > MAX_SOURCE_REF) return invalid();
  if (selected_difficulties.size() > MAX_SELECTED) return invalid();
  for (const auto& entry : selected_difficulties) {
    if (entry.empty() || entry.size() > MAX_SELECTED_ENTRY) return invalid();
  }
  if (!package_sha256.empty() && !digest::is_sha256_hex(package_sha256)) return invalid();
  if (package_size > MAX_PACKAGE) return invalid();
  // The skin limit goes by source_ref alone, since no metadata reaches this function.
  if (marks_skin(source_ref) && package_size > MAX_SKIN_PACKAGE) return invalid();
  return ok();
}

ordered_json to_json(const UploadJob& job) {
  ordered_json out = ordered_json::object();
  out["sessionUuid"] = job.session_uuid;
  out["accountId"] = job.account_id;
  out["sourceRef"] = job.source_ref;
  out["selectedDifficulties"] = job.selected_difficulties;
  out["packageSha256"] = job.package_sha256;
  out["packageSize"] = job.package_size;
  out["state"] = job.state;
  out["metadata"] = job.metadata ? upload::to_json(*job.metadata) : ordered_json(nullptr);
  out["partSize"] = job.part_size;
  out["partCount"] = job.part_count;
  out["apiBase"] = job.api_base;
  out["serverSessionId"] = job.server_session_id;
  out["error"] = job.error;
  out["createdAt"] = job.created_at;
  out["updatedAt"] = job.updated_at;
  return out;
}

Result<UploadJob> read_upload_job(const json& value) {
  using json_read::field;
  using J = UploadJob;
  const auto metadata = [](json_read::ObjectReader& r,
                           std::string_view key) -> Result<std::optional<upload::UploadMetadata>> {
    // The key must be present, but its value may be null, which is what to_json writes for a job
    // without metadata.
    QUARN_TRY(const json* member, r.required(key));
    if (member->is_null()) return std::nullopt;
    auto read = upload::read_upload_metadata(*member);
    if (!read) return fail("`metadata`: " + read.error());
    return std::move(*read);
  };
  return json_read::read_record<J>(
      value, json_read::Unknown::ignore, field("sessionUuid", &J::session_uuid),
      field("accountId", &J::account_id), field("sourceRef", &J::source_ref),
      field("selectedDifficulties", &J::selected_difficulties),
      field("packageSha256", &J::package_sha256), field("packageSize", &J::package_size),
      field("state", &J::state), field("metadata", &J::metadata, metadata),
      field("partSize", &J::part_size), field("partCount", &J::part_count),
      field("apiBase", &J::api_base), field("serverSessionId", &J::server_session_id),
      field("error", &J::error), field("createdAt", &J::created_at),
      field("updatedAt", &J::updated_at));
}

}  // namespace quarn::upload_jobs
