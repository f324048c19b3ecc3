/*
 * Carries out the upload job commands: queueing, cancelling, resuming and saving a paused job. The
 * job store keeps the lasting state, while the table of active jobs holds the means to stop a
 * running task. A queued upload is checked, stored and left to a pool task that reports through
 * its row; a resume runs on the pool too, but its caller waits for the result. Tasks wait for
 * their registration before doing any work and look for a cancelled row at points where a cancel
 * may have slipped in.
 */
#include "quarn/upload/job_commands.hpp"

#include <exception>
#include <memory>

#include "quarn/common/digest.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/common/text.hpp"
#include "quarn/config/service_hosts.hpp"
#include "quarn/library/transfer_limits.hpp"
#include "quarn/upload/access_token.hpp"
#include "quarn/upload/active_jobs.hpp"
#include "quarn/upload/cancellation.hpp"
#include "quarn/upload/finalize.hpp"
#include "quarn/upload/job_lock.hpp"
#include "quarn/upload/multipart.hpp"
#include "quarn/upload/package_source.hpp"
#include "quarn/upload/stable_upload.hpp"
#include "quarn/upload/upload_jobs.hpp"

namespace quarn::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using upload_jobs::UploadJob;

// Both names open the failure messages of their tasks, as in "resume_upload_job failed".
constexpr std::string_view ENQUEUE_COMMAND = "enqueue_upload_job";
constexpr std::string_view RESUME_COMMAND = "resume_upload_job";

// Drops every slash at the end, so "a/b//" becomes "a/b".
std::string trimmed_base(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

bool blank(std::string_view text) {
  // Empty text counts as blank too, since the search then finds nothing.
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// A failure that escaped an upload task ends it as the failure of the command that started it,
// with its reason, never as a cancellation.
template <typename F>
Result<ordered_json> guarded(std::string_view command, F&& run) {
  try {
    return run();
  } catch (...) {
    return fail(std::string(command) + " failed",
                runtime::exception_text(std::current_exception()));
  }
}

// The result of the update is dropped: callers carry on even if the row could not be written.
void record_failure(const std::string& session_uuid, const std::string& account_id,
                    const std::string& message) {
  (void)upload_jobs::JobStore::in_app_data().update(
      {session_uuid, account_id}, {.state = upload_jobs::FAILED, .error = message});
}

using TaskBody = std::function<void(JobStart start, std::stop_token stop)>;

// Starts `body` on the task pool as a registered task whose abort handle stops its token;
// `recover` settles the task when something outside its guarded upload throws.
JobStarter pool_starter(TaskBody body, runtime::Recover recover, std::stop_source* keep = nullptr) {
  return [body = std::move(body), recover = std::move(recover), keep](const std::string&,
                                                                      JobStart start) {
    AbortHandle abort;
    // Copies of a stop source share one stop state, so a stop requested through *keep reaches this
    // task. The pointer must still be valid when the starter is called.
    if (keep != nullptr) *keep = abort;
    // Copies of the closure share this one holder, and the task takes the start out of it once.
    auto holder = std::make_shared<std::optional<JobStart>>(std::move(start));
    runtime::TaskPool::shared().spawn(
        [body, holder, token = abort.get_token()]() mutable {
          // Moved out and the holder emptied, so the start and any run lock it carries end with
          // the body, not whenever the pool drops the closure.
          JobStart mine = std::move(**holder);
          holder->reset();
          holder.reset();
          body(std::move(mine), token);
        },
        recover);
    return abort;
  };
}

// What the resume command learns of its task: a result, or none when it was aborted.
using ResumeEnd = std::optional<Result<ordered_json>>;

}  // namespace

runtime::FairSemaphore& upload_semaphore() {
  // One semaphore for the whole process, made on first use, so all queued uploads count against
  // the same limit.
  static runtime::FairSemaphore SEMAPHORE(QUEUED_UPLOADS_AT_ONCE);
  return SEMAPHORE;
}

// Gives the id under which the service knows the job's multipart session, or none when there is no
// such session to resume or cancel.
std::optional<std::string> job_server_session(const UploadJob& job) {
  // Both must be zero to rule a session out; a row with either one set goes on to the ids below.
  if (job.part_size == 0 && job.part_count == 0) return std::nullopt;
  if (!job.server_session_id.empty()) return job.server_session_id;
  // Without a stored server id, the job's own id stands in, provided it has the form of a
  // hyphenated UUID.
  if (uuid::is_hyphenated(job.session_uuid)) return job.session_uuid;
  return std::nullopt;
}

Result<UploadJob> enqueue_upload_content(AppHandle& app, const std::string& account_id,
                                         const TokenReader& read_session,
                                         const std::string& api_base,
                                         const std::string& source_path, const std::string& kind,
                                         const std::vector<std::string>& difficulty_paths,
                                         const UploadMetadata& metadata) {
  // The checks from here on run before the job is stored, so a refused request leaves no row and
  // starts no task.
  QUARN_TRY(const auto token, read_session());
  if (!token) return fail(std::string(NO_SAVED_SESSION));
  if (!valid_access_token(*token)) return fail(std::string(INVALID_SESSION));
  if (!metadata_within_limits(metadata)) return fail(std::string(METADATA_TOO_LONG));
  if (kind != "beatmap" && kind != "skin") return fail(std::string(UNSUPPORTED_KIND));
  QUARN_TRY_STATUS(checked_upload_base(api_base));
  std::error_code ec;
  const bool lazer = source_path.starts_with("lazer:");
  // A "lazer:" source is a reference and not a path, so it need not exist on disk; the confinement
  // check below still applies to it. The link itself is examined, so a dangling link counts as
  // present here.
  if (!fs::exists(fs::symlink_status(source_path, ec)) && !lazer) {
    return fail(std::string(SOURCE_MISSING));
  }
  QUARN_TRY_STATUS(confined_upload_source(source_path));
  if (kind == "skin" && !difficulty_paths.empty()) {
    return fail(std::string(SKIN_WITH_DIFFICULTIES));
  }
  UploadMetadata stored = metadata;
  // The checked kind replaces whatever content type the caller's metadata named.
  stored.contentType = kind;

  UploadInputs inputs{.api_base = api_base,
                      .access_token = *token,
                      .source = source_path,
                      .kind = kind,
                      .difficulties = {difficulty_paths.begin(), difficulty_paths.end()},
                      .metadata = stored,
                      .job_account_id = account_id,
                      .job_session_uuid = std::nullopt};
  // The task keeps this pointer after the command returns, so app must outlive the task.
  AppHandle* handle = &app;
  const JobStarter starter = [inputs, handle](const std::string& session_uuid, JobStart start) {
    UploadInputs mine = inputs;
    mine.job_session_uuid = session_uuid;
    // The pool starter is built and called in one go, because the session id it needs is known
    // only once the store calls this outer starter.
    return pool_starter(
        [mine, handle](JobStart start, std::stop_token stop) {
          // Declared before the permit and so destroyed after it: the upload slot is free again
          // before the job stops counting as active.
          auto guard = start.wait(stop);
          if (!guard) return;
          // The job may queue here for long. It is already registered, so an abort can end the
          // wait through the token.
          auto permit = upload_semaphore().acquire(stop);
          if (!permit) return;
          const std::string& uuid = *mine.job_session_uuid;
          const std::string& account = *mine.job_account_id;
          // A failed look-up is no reason to hold the upload back.
          if (auto gone = upload_jobs::JobStore::in_app_data().is_cancelled({uuid, account});
              gone && *gone) {
            return;
          }
          auto result = guarded(
              ENQUEUE_COMMAND, [&] { return upload_stable_content_with_job(*handle, mine, stop); });
          // A stopped or cancelled upload must not be written as failed, which would overwrite the
          // state the cancel left in the row.
          if (!result && !stop.stop_requested() && !is_cancellation(result.error())) {
            record_failure(uuid, account, result.error());
          }
        },
        [uuid = session_uuid, account = *mine.job_account_id](const std::string& what) {
          // Reached when something outside the guarded upload throws, such as the wait for the
          // permit; without it the row would never learn that the task ended.
          record_failure(uuid, account, std::string(ENQUEUE_COMMAND) + " failed: " + what);
        })(session_uuid, std::move(start));
  };
  return upload_jobs::JobStore::in_app_data().enqueue({.account_id = account_id,
                                                       .source_ref = source_path,
                                                       .selected_difficulties = difficulty_paths,
                                                       .metadata = stored,
                                                       .api_base = api_base},
                                                      starter);
}

Result<std::optional<UploadJob>> get_upload_job(const std::string& account_id,
                                                const std::string& session_uuid) {
  return upload_jobs::JobStore::in_app_data().get({session_uuid, account_id});
}

Result<std::vector<UploadJob>> list_upload_jobs(const std::string& account_id) {
  return upload_jobs::JobStore::in_app_data().list(account_id);
}

// Returns true when the row was changed to cancelled, whatever becomes of the request to the
// service. An absent or completed job gives false.
Result<bool> cancel_upload_job(const std::string& account_id, const std::string& session_uuid,
                               const TokenReader& read_token) {
  const auto store = upload_jobs::JobStore::in_app_data();
  const upload_jobs::JobKey key{session_uuid, account_id};
  QUARN_TRY(const auto job, store.get(key));
  if (!job || job->state == upload_jobs::COMPLETED) return false;
  // The row is cancelled before the task is aborted, so a task that is stopping already finds its
  // job cancelled. The abort is tried even if the row did not change.
  QUARN_TRY(const bool changed, store.cancel(key));
  (void)abort_active_job(session_uuid);
  if (!changed) return false;

  // The local cancel stands from here on, so a missing token, an unusable address or a failed
  // client merely skips telling the service.
  auto token = read_token();
  if (!token || !*token) return true;
  const auto server_session = job_server_session(*job);
  if (!server_session) return true;
  const std::string base_text =
      job->api_base.empty() ? std::string(service_hosts::DEFAULT_API_BASE) : job->api_base;
  auto base = origin::checked_api_base_url(trimmed_base(base_text), true);
  if (!base) return true;
  auto client = service::client({.total = SERVER_CANCEL_LIMIT, .reply_cap = SERVICE_REPLY_CAP});
  if (!client) return true;

  // The request runs beside this call, which waits for it no longer than the client may take.
  auto done = std::make_shared<runtime::OneShot<bool>>();
  const auto give_up = std::make_shared<std::stop_source>();
  // The task owns what it uses and shares the completion flag, because it may still be running
  // after this function has returned.
  runtime::TaskPool::shared().spawn([client = std::move(*client), base = std::move(*base),
                                     token = **token, id = *server_session, done,
                                     stop = give_up->get_token()] {
    multipart::cancel_multipart_session(client, base, token, id, stop);
    done->set(true);
  });
  // On a timeout the request is told to stop, but this call does not wait for it to do so.
  if (!done->wait_for(SERVER_CANCEL_LIMIT)) give_up->request_stop();
  return true;
}

// Runs inside the task of a resume: sends the parts, finalizes the session, compares the hash and
// marks the row completed. A failure before finalizing returns without touching the row here;
// resume_upload_job records it.
Result<ordered_json> resume_multipart_content(AppHandle& app, const std::string& session_uuid,
                                              const std::string& account_id,
                                              const std::string& api_base,
                                              const std::string& access_token, const UploadJob& job,
                                              std::stop_token stop) {
  if (!valid_access_token(access_token)) return fail(std::string(INVALID_SESSION));
  QUARN_TRY_STATUS(job.validate_selection_source());
  QUARN_TRY_STATUS(confined_upload_source(job.source_ref));
  const auto server_session = job_server_session(job);
  if (!server_session) return fail(std::string(NO_SERVER_SESSION));
  QUARN_TRY(const url::Url base, checked_upload_base(api_base));
  QUARN_TRY(const auto transport, upload_transport());
  const auto& client = transport.client;

  // A row without metadata is finalized with empty fields.
  const UploadMetadata metadata = job.metadata.value_or(UploadMetadata{});
  multipart::MultipartUpload parts{
      .source = job.source_ref,
      .is_skin = job.share_kind() == upload_jobs::ShareKind::skin,
      .difficulties = {job.selected_difficulties.begin(), job.selected_difficulties.end()},
      .expected_sha256 = job.package_sha256,
      .package_size = job.package_size,
      .server_session_id = *server_session,
      .access_token = access_token,
      .api_base = base,
      .api_base_text = api_base,
      .client = client,
      .limiter = transport.limiter,
      .job_session_uuid = session_uuid,
      .account_id = account_id,
      .metadata = metadata,
  };
  QUARN_TRY_STATUS(multipart::upload_multipart(app, parts, stop));

  const upload_jobs::JobKey key{session_uuid, account_id};
  // A cancel may have come while the last parts were sent; finalizing now would publish a job its
  // owner gave up.
  QUARN_TRY(const bool gone, upload_jobs::JobStore::in_app_data().is_cancelled(key));
  if (gone) return cancelled();
  emit_upload_progress(app, "Processing", job.package_size, job.package_size);
  auto completion =
      finalize_with_retries(*client, base, access_token, *server_session, metadata, stop);
  if (completion) {
    if (auto same = matching_service_digest(completion->sha256, job.package_sha256); !same) {
      // A hash mismatch becomes the completion's error, so it passes through the same recording
      // and progress report as a failed finalization.
      completion = std::unexpected(same.error());
    }
  }
  if (!completion) {
    if (!stop.stop_requested() && !is_cancellation(completion.error())) {
      record_failure(session_uuid, account_id, completion.error());
      emit_upload_progress(app, "Failed", job.package_size, job.package_size);
    }
    return std::unexpected(completion.error());
  }
  QUARN_TRY(const bool completed, upload_jobs::JobStore::in_app_data().mark_completed(key));
  // The row was cancelled or removed during finalization, so the command answers as cancelled
  // although the service has accepted the upload.
  if (!completed) return cancelled(JOB_CANCELLED_OR_GONE);
  emit_upload_progress(app, "Completed", job.package_size, job.package_size);
  return to_json(*completion);
}

Result<ordered_json> resume_upload_job(AppHandle& app, const std::string& account_id,
                                       const std::string& session_uuid,
                                       const std::optional<std::string>& api_base,
                                       const TokenReader& read_token, std::stop_token stop) {
  const upload_jobs::JobKey key{session_uuid, account_id};
  QUARN_TRY(const auto found, upload_jobs::JobStore::in_app_data().get(key));
  if (!found) return fail(std::string(JOB_NOT_FOUND));
  const UploadJob job = *found;
  // Other states are refused, among them completed and cancelled jobs.
  if (job.state != upload_jobs::PAUSED && job.state != upload_jobs::FAILED) {
    return fail(std::string(NOT_RESUMABLE));
  }
  // An early answer for the plain case; the run lock and the claim further down decide between
  // resumes that race each other.
  if (is_job_active(session_uuid)) return fail(std::string(ALREADY_ACTIVE));
  QUARN_TRY(const auto token, read_token());
  if (!token) return fail(std::string(INVALID_SESSION));
  // The task repeats these checks, but making them before the claim means a refusal leaves the row
  // in its paused or failed state.
  QUARN_TRY_STATUS(job.validate_selection_source());
  QUARN_TRY_STATUS(confined_upload_source(job.source_ref));
  if (!job_server_session(job)) return fail(std::string(NO_SERVER_SESSION));
  std::string base_text;
  // The caller's address comes first, then the one stored with the job, then the default. An
  // argument of only spaces counts as not given.
  if (api_base && !blank(*api_base)) {
    base_text = *api_base;
  } else if (!job.api_base.empty()) {
    base_text = job.api_base;
  } else {
    base_text = std::string(service_hosts::DEFAULT_API_BASE);
  }
  QUARN_TRY_STATUS(origin::checked_api_base_url(trimmed_base(base_text), true));

  // The run lock first: from the claim on, the job reads as running only while it is held.
  const auto store = upload_jobs::JobStore::in_app_data();
  auto lock = upload_jobs::JobRunLock::acquire(store.db_path(), session_uuid);
  if (!lock) return fail(std::string(ALREADY_ACTIVE));
  // The state read earlier may be out of date, so the store is asked to claim the row. If it
  // declines, the lock is released on return.
  QUARN_TRY(const bool claimed, store.claim_for_resume(key));
  if (!claimed) return fail(std::string(ALREADY_ACTIVE));

  auto end = std::make_shared<runtime::OneShot<ResumeEnd>>();
  AppHandle* handle = &app;
  std::stop_source abort;
  const JobStarter starter = pool_starter(
      [=](JobStart start, std::stop_token task_stop) {
        // Left empty when the task was stopped, which the waiting command reads as cancelled.
        ResumeEnd outcome;
        // The guard lives to the end of the whole if statement, else branch included. It is
        // therefore gone before the result is set below, and the woken command finds the job
        // deregistered and its run lock released.
        if (auto guard = start.wait(task_stop)) {
          auto result = guarded(RESUME_COMMAND, [&] {
            return resume_multipart_content(*handle, session_uuid, account_id, base_text, *token,
                                            job, task_stop);
          });
          // A result that arrives after a stop request is dropped, even a success.
          if (!task_stop.stop_requested()) outcome = std::move(result);
        } else if (!task_stop.stop_requested()) {
          // The generation never came although nobody asked for a stop; this too is reported as a
          // cancellation.
          outcome = Result<ordered_json>(cancelled());
        }
        end->set(std::move(outcome));
      },
      [end](const std::string& what) {
        // The command waits without a time limit, so a task that throws must still set an end or
        // the wait would never finish.
        end->set(Result<ordered_json>(fail(std::string(RESUME_COMMAND) + " failed", what)));
      },
      &abort);
  (void)start_registered_job(session_uuid, starter, std::move(*lock));
  // Made after the start, because the starter replaces abort with the task's own source. If stop
  // was requested already, the callback runs right here, so an early stop is not lost.
  std::stop_callback forward(stop, [&abort] { abort.request_stop(); });

  const ResumeEnd outcome = end->wait();
  if (!outcome) return cancelled();
  if (!*outcome && !is_cancellation(outcome->error())) {
    // Covers failures the task did not record itself, such as a refused check or a failed part, so
    // the claimed row does not stay marked as running. A finalization failure is written a second
    // time with the same message.
    record_failure(session_uuid, account_id, outcome->error());
  }
  return *outcome;
}

Result<UploadJob> persist_paused_upload_job(const std::string& account_id,
                                            const std::string& source_ref,
                                            const std::vector<std::string>& selected_difficulties,
                                            const std::string& package_sha256,
                                            std::uint64_t package_size) {
  // A paused job goes on from its package; without the package's digest nothing could be
  // checked against it, so no row is written.
  if (package_sha256.empty()) return fail(std::string(upload_jobs::INVALID_JOB));
  // No address or metadata is passed on; when the row holds none, a resume uses the default
  // address and empty metadata.
  return upload_jobs::JobStore::in_app_data().persist_paused(
      {.account_id = account_id,
       .source_ref = source_ref,
       .selected_difficulties = selected_difficulties,
       .package_sha256 = package_sha256,
       .package_size = package_size});
}

}  // namespace quarn::upload
