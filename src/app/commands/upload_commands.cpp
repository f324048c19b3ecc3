/*
 * Starts uploads, either within the command or as queued jobs, and lets the page look up, cancel,
 * resume or persist those jobs. Requests that name a source pass check_upload_source before
 * anything else happens. Tokens come from the secure store: the direct upload reads one up front,
 * while enqueue, cancel and resume hand over a reader that can be called whenever a token is
 * needed. Jobs are addressed by account and session uuid together, and job records go back to the
 * page through upload_jobs::to_json.
 */
#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/app/secure_store.hpp"
#include "quarn/upload/access_token.hpp"
#include "quarn/upload/job_commands.hpp"
#include "quarn/upload/stable_upload.hpp"
#include "quarn/upload/upload_jobs.hpp"

namespace quarn::app {
namespace {

using json_read::field;

// What an upload sends: the source, its kind, the difficulties chosen in it, and the metadata.
struct UploadArgs : ServiceAccountArgs {
  std::string source_path;
  std::string kind;
  std::vector<std::string> difficulty_paths;
  upload::UploadMetadata metadata;
  static constexpr auto members() {
    return std::tuple_cat(
        ServiceAccountArgs::members(),
        std::tuple{field("sourcePath", &UploadArgs::source_path), field("kind", &UploadArgs::kind),
                   field("difficultyPaths", &UploadArgs::difficulty_paths),
                   field("metadata", &UploadArgs::metadata,
                         record_arg("UploadMetadata", upload::read_upload_metadata))});
  }
};

struct JobArgs : AccountArgs {
  std::string session_uuid;
  static constexpr auto members() {
    return std::tuple_cat(AccountArgs::members(),
                          std::tuple{field("sessionUuid", &JobArgs::session_uuid)});
  }
};

struct ResumeJobArgs : JobArgs {
  // Optional, and so declared here and not inherited from ServiceAccountArgs, whose base URL is a
  // plain string; a missing one is passed on as empty.
  std::optional<std::string> api_base_url;
  static constexpr auto members() {
    return std::tuple_cat(JobArgs::members(),
                          std::tuple{field("apiBaseUrl", &ResumeJobArgs::api_base_url)});
  }
};

struct PausedJobArgs : AccountArgs {
  std::string source_ref;
  std::vector<std::string> selected_difficulties;
  std::string package_sha256;
  std::uint64_t package_size = 0;
  static constexpr auto members() {
    return std::tuple_cat(
        AccountArgs::members(),
        std::tuple{field("sourceRef", &PausedJobArgs::source_ref),
                   field("selectedDifficulties", &PausedJobArgs::selected_difficulties),
                   field("packageSha256", &PausedJobArgs::package_sha256),
                   field("packageSize", &PausedJobArgs::package_size)});
  }
};

// A lazer source is an identity, not a path; a folder source and its difficulties are paths.
Status check_upload_source(const std::string& source,
                           const std::vector<std::string>& difficulties) {
  // The prefix must match exactly and at the very start. "lazer:abc" returns here, with its
  // difficulties unchecked too, while "Lazer:abc" or "maps/lazer:abc" is checked as a path.
  if (source.starts_with("lazer:")) return ok();
  QUARN_TRY_STATUS(path_scope::check(source));
  return path_scope::check_all(difficulties);
}

// The access token of the account's saved session, read afresh for every call.
upload::TokenReader stored_token(const std::string& account) {
  // The account is captured by copy because the reader may be called after the command and its
  // arguments are gone, as with a queued job. A reference would dangle then.
  return [account] { return secure_store::SecureTokenStore().read(account); };
}

}  // namespace

void add_upload_commands(CommandTable& table) {
  table.add(command<UploadArgs>(
      "upload_stable_content", Kind::async, WITH_HANDLE,
      [](const UploadArgs& a, CallContext& context) -> Result<ordered_json> {
        QUARN_TRY_STATUS(check_upload_source(a.source_path, a.difficulty_paths));
        // The second pair of parentheses calls the reader at once, so this upload works with one
        // token read at its start.
        QUARN_TRY(const auto token, stored_token(a.account_id)());
        // The store can be read and still hold no token; that ends the command before the upload
        // begins.
        if (!token) return fail(std::string(upload::NO_SAVED_SESSION));
        // The upload takes its own container of difficulties, built below from this vector's begin
        // and end; the alias keeps both ends on the same vector. The queued form takes the vector
        // as it is.
        const auto& paths = a.difficulty_paths;
        // This local hides the reply() helper for the rest of the handler, so the helper cannot be
        // called below it.
        QUARN_TRY(const auto reply,
                  upload::upload_stable_content(
                      *context.handle, a.account_id, *token, a.api_base_url, a.source_path, a.kind,
                      {paths.begin(), paths.end()}, a.metadata, context.stop));
        return reply;
      }));
  table.add(command<UploadArgs>(
      "enqueue_upload_job", Kind::async, WITH_HANDLE,
      [](const UploadArgs& a, CallContext& context) -> Result<ordered_json> {
        QUARN_TRY_STATUS(check_upload_source(a.source_path, a.difficulty_paths));
        // The reader itself is handed over, not a token, so the job can read the session as it
        // stands when it needs it. context.stop is not passed, so stopping this command does not
        // reach the job through this call.
        QUARN_TRY(const auto job,
                  upload::enqueue_upload_content(
                      *context.handle, a.account_id, stored_token(a.account_id), a.api_base_url,
                      a.source_path, a.kind, a.difficulty_paths, a.metadata));
        return upload_jobs::to_json(job);
      }));
  table.add(command<JobArgs>(
      "get_upload_job", Kind::sync, [](const JobArgs& a, CallContext&) -> Result<ordered_json> {
        QUARN_TRY(const auto job, upload::get_upload_job(a.account_id, a.session_uuid));
        // An unknown job is answered with null, which keeps it apart from a lookup that failed.
        if (!job) return ordered_json(nullptr);
        return upload_jobs::to_json(*job);
      }));
  table.add(command<AccountArgs>("list_upload_jobs", Kind::sync,
                                 [](const AccountArgs& a, CallContext&) -> Result<ordered_json> {
                                   QUARN_TRY(const auto jobs,
                                             upload::list_upload_jobs(a.account_id));
                                   // An account without jobs gets [] and not null.
                                   ordered_json out = ordered_json::array();
                                   for (const auto& job : jobs) {
                                     out.push_back(upload_jobs::to_json(job));
                                   }
                                   return out;
                                 }));
  table.add(command<JobArgs>(
      "cancel_upload_job", Kind::async, [](const JobArgs& a, CallContext&) -> Result<ordered_json> {
        // False means that the job was not cancelled and is a normal reply; a failed call leaves
        // through QUARN_TRY as an error.
        QUARN_TRY(const bool cancelled, upload::cancel_upload_job(a.account_id, a.session_uuid,
                                                                  stored_token(a.account_id)));
        return ordered_json(cancelled);
      }));
  table.add(command<ResumeJobArgs>(
      "resume_upload_job", Kind::async, WITH_HANDLE,
      [](const ResumeJobArgs& a, CallContext& context) -> Result<ordered_json> {
        // The request names a job and carries no source path, so there is no path check here.
        // Unlike enqueueing, this passes context.stop along with the token reader.
        QUARN_TRY(const auto reply, upload::resume_upload_job(
                                        *context.handle, a.account_id, a.session_uuid,
                                        a.api_base_url, stored_token(a.account_id), context.stop));
        return reply;
      }));
  table.add(command<PausedJobArgs>(
      "persist_paused_upload_job", Kind::sync,
      [](const PausedJobArgs& a, CallContext&) -> Result<ordered_json> {
        // The difficulties are taken only from inside the source when the job goes on.
        QUARN_TRY_STATUS(check_upload_source(a.source_ref, {}));
        // The package hash and size are passed on as the page sent them, with no comparison
        // against the source here. No token or app handle is involved, which fits a job that is
        // stored as paused.
        QUARN_TRY(const auto job, upload::persist_paused_upload_job(
                                      a.account_id, a.source_ref, a.selected_difficulties,
                                      a.package_sha256, a.package_size));
        return upload_jobs::to_json(job);
      }));
}

}  // namespace quarn::app
