#include "commands.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/app/secure_store.hpp"
#include "quarn/upload/access_token.hpp"
#include "quarn/upload/job_commands.hpp"
#include "quarn/upload/stable_upload.hpp"
#include "quarn/upload/upload_jobs.hpp"

namespace quarn::app {
namespace {

CommandSpec command(std::string name, Kind kind, bool needs_handle, std::vector<ArgSpec> args,
                    Handler run) {
  return CommandSpec{std::move(name), kind, needs_handle, std::move(args), std::move(run)};
}

ArgSpec metadata_arg() {
  return record_arg("metadata", "UploadMetadata", [](const json& value) -> Result<std::any> {
    QUARN_TRY(auto metadata, upload::read_upload_metadata(value));
    return std::any(std::move(metadata));
  });
}

std::vector<ArgSpec> upload_args() {
  return {arg("accountId", ArgType::text),
          arg("apiBaseUrl", ArgType::text),
          arg("sourcePath", ArgType::text),
          arg("kind", ArgType::text),
          arg("difficultyPaths", ArgType::text_list),
          metadata_arg()};
}

// A lazer source is an identity, not a path; a folder source and its difficulties are paths.
Status check_upload_source(const std::string& source,
                           const std::vector<std::string>& difficulties) {
  if (source.starts_with("lazer:")) return ok();
  QUARN_TRY_STATUS(path_scope::check(source));
  return path_scope::check_all(difficulties);
}

// The access token of the account's saved session, read afresh for every call.
upload::TokenReader stored_token(const std::string& account) {
  return [account] { return secure_store::SecureTokenStore().read(account); };
}

}  // namespace

void add_upload_commands(CommandTable& table) {
  table.add(command(
      "upload_stable_content", Kind::async, true, upload_args(),
      [](const Args& a, CallContext& context) -> Result<ordered_json> {
        QUARN_TRY_STATUS(check_upload_source(a.text("sourcePath"), a.text_list("difficultyPaths")));
        QUARN_TRY(const auto token, stored_token(a.text("accountId"))());
        if (!token) return fail(std::string(upload::NO_SAVED_SESSION));
        const auto& paths = a.text_list("difficultyPaths");
        QUARN_TRY(const auto reply,
                  upload::upload_stable_content(
                      *context.handle, a.text("accountId"), *token, a.text("apiBaseUrl"),
                      a.text("sourcePath"), a.text("kind"), {paths.begin(), paths.end()},
                      a.record<upload::UploadMetadata>("metadata"), context.stop));
        return reply;
      }));
  table.add(command(
      "enqueue_upload_job", Kind::async, true, upload_args(),
      [](const Args& a, CallContext& context) -> Result<ordered_json> {
        QUARN_TRY_STATUS(check_upload_source(a.text("sourcePath"), a.text_list("difficultyPaths")));
        QUARN_TRY(const auto job,
                  upload::enqueue_upload_content(*context.handle, a.text("accountId"),
                                                 stored_token(a.text("accountId")),
                                                 a.text("apiBaseUrl"), a.text("sourcePath"),
                                                 a.text("kind"), a.text_list("difficultyPaths"),
                                                 a.record<upload::UploadMetadata>("metadata")));
        return upload_jobs::to_json(job);
      }));
  table.add(command("get_upload_job", Kind::sync, false,
                    {arg("accountId", ArgType::text), arg("sessionUuid", ArgType::text)},
                    [](const Args& a, CallContext&) -> Result<ordered_json> {
                      QUARN_TRY(const auto job,
                                upload::get_upload_job(a.text("accountId"), a.text("sessionUuid")));
                      if (!job) return ordered_json(nullptr);
                      return upload_jobs::to_json(*job);
                    }));
  table.add(command("list_upload_jobs", Kind::sync, false, {arg("accountId", ArgType::text)},
                    [](const Args& a, CallContext&) -> Result<ordered_json> {
                      QUARN_TRY(const auto jobs, upload::list_upload_jobs(a.text("accountId")));
                      ordered_json out = ordered_json::array();
                      for (const auto& job : jobs) out.push_back(upload_jobs::to_json(job));
                      return out;
                    }));
  table.add(command("cancel_upload_job", Kind::async, false,
                    {arg("accountId", ArgType::text), arg("sessionUuid", ArgType::text)},
                    [](const Args& a, CallContext&) -> Result<ordered_json> {
                      QUARN_TRY(
                          const bool cancelled,
                          upload::cancel_upload_job(a.text("accountId"), a.text("sessionUuid"),
                                                    stored_token(a.text("accountId"))));
                      return ordered_json(cancelled);
                    }));
  table.add(command("resume_upload_job", Kind::async, true,
                    {arg("accountId", ArgType::text), arg("sessionUuid", ArgType::text),
                     arg("apiBaseUrl", ArgType::optional_text)},
                    [](const Args& a, CallContext& context) -> Result<ordered_json> {
                      QUARN_TRY(const auto reply,
                                upload::resume_upload_job(
                                    *context.handle, a.text("accountId"), a.text("sessionUuid"),
                                    a.optional_text("apiBaseUrl"),
                                    stored_token(a.text("accountId")), context.stop));
                      return reply;
                    }));
  table.add(command("persist_paused_upload_job", Kind::sync, false,
                    {arg("accountId", ArgType::text), arg("sourceRef", ArgType::text),
                     arg("selectedDifficulties", ArgType::text_list),
                     arg("packageSha256", ArgType::text), arg("packageSize", ArgType::u64)},
                    [](const Args& a, CallContext&) -> Result<ordered_json> {
                      // The difficulties are taken only from inside the source when the job
                      // goes on.
                      QUARN_TRY_STATUS(check_upload_source(a.text("sourceRef"), {}));
                      QUARN_TRY(const auto job, upload::persist_paused_upload_job(
                                                    a.text("accountId"), a.text("sourceRef"),
                                                    a.text_list("selectedDifficulties"),
                                                    a.text("packageSha256"), a.u64("packageSize")));
                      return upload_jobs::to_json(job);
                    }));
}

}  // namespace quarn::app
