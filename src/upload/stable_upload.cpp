/*
 * Uploads one beatmap or skin package to the share service and keeps its job, if it has one, in
 * step. The package is produced twice: the first pass only hashes and counts it, the service is
 * told the digest and size, and a second pass supplies the bytes of a single PUT; larger packages
 * go through the multipart code. When the service already holds the package, the run ends before
 * sending. Flow carries the inputs, stop token and job through the steps, and Ready carries what
 * the hashing pass found.
 */
#include "quarn/upload/stable_upload.hpp"

#include <limits>
#include <memory>
#include <mutex>

#include "quarn/common/beneath.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/common/service_call.hpp"
#include "quarn/common/text.hpp"
#include "quarn/library/indexer_folders.hpp"
#include "quarn/library/installation_places.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/transfer_limits.hpp"
#include "quarn/upload/access_token.hpp"
#include "quarn/upload/cancellation.hpp"
#include "quarn/upload/finalize.hpp"
#include "quarn/upload/grant_headers.hpp"
#include "quarn/upload/multipart.hpp"
#include "quarn/upload/package_source.hpp"
#include "quarn/upload/upload_jobs.hpp"

namespace quarn::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One hour in total, far above the share commands' limits, because the client made with it also
// carries the PUT of a whole package.
constexpr std::chrono::milliseconds UPLOAD_TIMEOUT = 3600s;
constexpr std::string_view PUT_FAILED = "Direct object-storage upload failed";

// The digest and byte count of the send pass, shared with the request body's source.
struct SendDigest {
  // Guards the digest and the count, which the body source updates chunk by chunk and send_whole
  // reads once the PUT is over.
  std::mutex mutex;
  digest::Sha256 sha;
  std::uint64_t count = 0;
};

// The counts a "Failed" report carries.
struct FailedAt {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
};

// Before any byte went to storage.
constexpr FailedAt BEFORE_SENDING{0, 1};
// Once the package of `size` bytes was sent.
constexpr FailedAt all_sent(std::uint64_t size) {
  return {size, size};
}

// A job needs both its account and its identifier. With either missing, the run goes on without a
// job, and its job steps do nothing.
std::optional<upload_jobs::JobKey> job_of(const UploadInputs& in) {
  if (!in.job_account_id || !in.job_session_uuid) return std::nullopt;
  return upload_jobs::JobKey{*in.job_session_uuid, *in.job_account_id};
}

// The outcome of the write is dropped on purpose: the caller is already returning the upload's own
// error, and a store error must not replace it.
void record_failure(const upload_jobs::JobStore& store, const upload_jobs::JobKey& job,
                    const std::string& message) {
  (void)store.update(job, {.state = upload_jobs::FAILED, .error = message});
}

// One run of the flow: its job, if any, the store that job lives in, and the failures it
// reports itself.
class Flow {
 public:
  // Only references to app and in are kept, so both must outlive the Flow.
  Flow(AppHandle& app, const UploadInputs& in, std::stop_token stop)
      : app_(app),
        in_(in),
        stop_(std::move(stop)),
        job_(job_of(in)),
        store_(upload_jobs::JobStore::in_app_data()) {}

  // A job step; without a job nothing is written.
  Status step(const upload_jobs::JobUpdate& update) {
    if (!job_) return ok();
    QUARN_TRY(const bool changed, store_.update(*job_, update));
    // No changed row means that the job was cancelled or removed in the meantime. The run then
    // ends as a cancellation, so that no failure is written for a job the user gave up.
    if (!changed) return cancelled(JOB_CANCELLED_OR_GONE);
    return ok();
  }

  // Ends the run with `message`, marking the job failed and reporting "Failed" at `at`. After
  // a stop nothing more is written or sent.
  std::unexpected<Error> failed(Error error, FailedAt at) {
    // The stop is tested before the error, because an interrupted read or transfer can come back
    // as an ordinary fault and would be recorded as a failure.
    if (stop_.stop_requested()) return cancelled();
    // A cancellation found in the store arrives here without a stop request. It is passed on as it
    // is, with no write and no event.
    if (is_cancellation(error)) return fail(std::move(error));
    if (job_) record_failure(store_, *job_, error.message());
    emit_upload_progress(app_, "Failed", at.transferred, at.total);
    return fail(std::move(error));
  }

  // A failure the flow only returns; a stop still reads as the cancellation it is.
  std::unexpected<Error> returned(Error error) {
    if (stop_.stop_requested()) return cancelled();
    return fail(std::move(error));
  }

  Status check_not_cancelled() {
    if (!job_) return ok();
    // A job that no longer exists also reads as not cancelled here. It is the next step() that
    // notices a missing row.
    QUARN_TRY(const bool gone, store_.is_cancelled(*job_));
    if (gone) return cancelled();
    return ok();
  }

  AppHandle& app() { return app_; }
  const UploadInputs& in() const { return in_; }
  const std::stop_token& stop() const { return stop_; }

 private:
  AppHandle& app_;
  const UploadInputs& in_;
  std::stop_token stop_;
  std::optional<upload_jobs::JobKey> job_;
  upload_jobs::JobStore store_;
};

// What the run knows once the package is hashed.
struct Ready {
  url::Url base;
  UploadTransport transport;
  bool is_skin = false;
  PackageDigest package;
};

std::uint64_t limit_for(bool is_skin) {
  return is_skin ? SKIN_PACKAGE_LIMIT : BEATMAP_PACKAGE_LIMIT;
}

// The second pass as the PUT's body: at most SEND_CHUNK bytes at a time, each paced, hashed and
// counted on the way, and never more than the `size` the PUT declares. A pass that ends short or
// runs long fails the body at once: storage would otherwise wait for bytes that never come, or
// be sent bytes past the length it was promised.
http::BodySource send_source(Flow& flow, PackageStream& stream,
                             std::shared_ptr<transfer_limits::RateLimiter> limiter,
                             std::shared_ptr<SendDigest> state, std::uint64_t size) {
  // The source keeps references to flow and stream, so both must live until the request has
  // finished. The limiter and the digest state are shared, and passed is the source's own count of
  // bytes read.
  return
      [&flow, &stream, limiter = std::move(limiter), state = std::move(state), size,
       passed = std::uint64_t{0}](char* buffer, std::size_t room) mutable -> Result<std::size_t> {
        // The subtraction cannot wrap, because passed grows by n and n is at most what is left.
        // With 10 bytes left and room for 4096, at most 10 are read.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>({room, SEND_CHUNK, size - passed}));
        // Zero tells the client that the body is complete, which happens once passed has reached
        // size.
        if (n == 0) return std::size_t{0};
        QUARN_TRY_STATUS(stream.read_exactly(buffer, n, flow.stop()));
        passed += n;
        // The last declared bytes go out only once the stream is known to end with them.
        if (passed == size) QUARN_TRY_STATUS(stream.expect_end(flow.stop()));
        // Pacing comes before the chunk is hashed and handed over, so a stop during the wait
        // leaves the chunk uncounted and unsent.
        if (!limiter->wait_for_chunk(n, flow.stop())) return cancelled();
        std::lock_guard lock(state->mutex);
        state->sha.update(buffer, n);
        // The sum is clamped at the largest value instead of wrapping, since a wrapped count could
        // look like a valid size.
        state->count = n > std::numeric_limits<std::uint64_t>::max() - state->count
                           ? std::numeric_limits<std::uint64_t>::max()
                           : state->count + n;
        // The remainder is smaller than n when this chunk reached or crossed a multiple of the
        // step. With a step of 1000 and chunks of 300, a count of 900 stays silent, while 1200
        // reports because 200 < 300. The first test makes sure that the final count is reported.
        if (state->count == size || state->count % UPLOAD_REPORT_STEP < n) {
          emit_upload_progress(flow.app(), "Uploading", state->count, size);
        }
        return n;
      };
}

}  // namespace

Status validate_package_size(std::uint64_t size, bool is_skin) {
  // An empty package is refused too, with the same message as one over the limit for its kind.
  if (size < 1 || size > limit_for(is_skin)) return fail(std::string(PACKAGE_TOO_LARGE));
  return ok();
}

// Sizes are in bytes, so a title of 100 three-byte characters counts as 300 and is refused.
bool metadata_within_limits(const UploadMetadata& m) {
  return m.title.size() <= 256 && m.artist.size() <= 256 && m.creator.size() <= 64 &&
         m.version.size() <= 128;
}

Result<url::Url> checked_upload_base(std::string_view api_base) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  // Trailing slashes are already gone, so bases that differ only in them are treated alike.
  QUARN_TRY(url::Url base, origin::checked_api_base_url(api_base, true));
  if (base.host && origin::mutation_api_is_blocked(*base.host))
    return fail(std::string(UPLOADS_BLOCKED));
  return base;
}

Result<UploadTransport> upload_transport() {
  QUARN_TRY(auto client,
            service::client({.total = UPLOAD_TIMEOUT, .reply_cap = SERVICE_REPLY_CAP}));
  // If the limits cannot be loaded the upload fails, rather than running without the user's rate
  // limit.
  QUARN_TRY(const auto limits, library::load_transfer_limits());
  QUARN_TRY(auto limiter,
            transfer_limits::RateLimiter::shared(true, limits.upload_bytes_per_second));
  return UploadTransport{std::make_shared<const http::Client>(std::move(client)),
                         std::move(limiter)};
}

Status confined_upload_source(const fs::path& source) {
  // A "lazer:" source is a reference rather than a folder path, so the comparison with the stable
  // folders does not apply to it.
  if (text::decode_utf8_lossy(source.native()).starts_with("lazer:")) return ok();
  // The comparisons below use the resolved path, not the text that was given. A path that cannot
  // be resolved or does not exist gets the same refusal as one outside the library.
  const auto resolved = files::resolve_path(source);
  if (!resolved || !files::exists_no_follow(*resolved)) {
    return fail(std::string(SOURCE_OUTSIDE_LIBRARY));
  }
  QUARN_TRY(const auto installations, library::list());
  for (const auto& installation : installations) {
    if (installation.kind != "stable") continue;
    const auto folders = library::stable_folders(installation);
    // An installation whose folders cannot be determined is passed over, so that another one can
    // still match.
    if (!folders) continue;
    for (const fs::path& root : {folders->songs, folders->skins}) {
      // The source must lie strictly beneath a root. The songs or skins folder itself is refused,
      // as it is not a single package.
      if (*resolved != root && files::is_within(*resolved, root)) return ok();
    }
  }
  return fail(std::string(SOURCE_OUTSIDE_LIBRARY));
}

// Hashes the package while it is being produced, without keeping its bytes. The final size is
// unknown until the end, so the "Hashing" reports carry a total of 0.
Result<PackageDigest> package_digest(AppHandle& app, const fs::path& source, bool is_skin,
                                     const std::vector<fs::path>& difficulties,
                                     std::stop_token stop) {
  QUARN_TRY(auto stream, package_stream(source, is_skin, difficulties));
  emit_upload_progress(app, "Hashing", 0, 0);
  std::vector<char> buffer(HASH_BUFFER);
  digest::Sha256 sha;
  std::uint64_t size = 0;
  std::uint64_t reported = 0;
  for (;;) {
    auto n = stream.reader.read(buffer.data(), buffer.size(), stop);
    // The stop is tested before the result, because a stopped read could otherwise be taken for a
    // failure or for the end of the package.
    if (stop.stop_requested()) return cancelled();
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Tested before the addition, since a wrapped size would slip under the limit below.
    if (*n > std::numeric_limits<std::uint64_t>::max() - size) {
      return fail("Package size overflow");
    }
    size += *n;
    // The limit is applied during the pass, so an oversized package ends at the first chunk that
    // crosses it. Its producer is aborted, as nothing will read the rest.
    if (size > limit_for(is_skin)) {
      stream.task.abort();
      return fail(std::string(PACKAGE_TOO_LARGE));
    }
    sha.update(buffer.data(), *n);
    // The mark moves to the actual size and not to a multiple of the step, so two reports inside
    // the loop are at least one step apart.
    if (size - reported >= HASH_REPORT_STEP) {
      emit_upload_progress(app, "Hashing", size, 0);
      reported = size;
    }
  }
  emit_upload_progress(app, "Hashing", size, 0);
  // The end of the stream does not prove that the package is whole, because its producer may have
  // failed. Only the task's own result shows that, so the digest is not returned before it.
  QUARN_TRY_STATUS(stream.task.wait());
  // The loop has already held the upper limit; this catches a package that turned out empty.
  QUARN_TRY_STATUS(validate_package_size(size, is_skin));
  return PackageDigest{size, sha.finish()};
}

namespace {

// Checks the inputs, then the hashing pass; the job moves to "uploading" with the digest.
Result<Ready> prepare(Flow& flow) {
  const UploadInputs& in = flow.in();
  // Refusals returned plainly from here leave the job untouched. upload_stable_content_with_job
  // records them and reports "Failed".
  if (!valid_access_token(in.access_token)) return fail(std::string(INVALID_SESSION));
  if (!metadata_within_limits(in.metadata)) return fail(std::string(METADATA_TOO_LONG));
  if (in.kind != "beatmap" && in.kind != "skin") return fail(std::string(UNSUPPORTED_KIND));
  Ready ready;
  ready.is_skin = in.kind == "skin";

  QUARN_TRY(ready.base, checked_upload_base(in.api_base));
  QUARN_TRY(ready.transport, upload_transport());

  if (ready.is_skin && !in.difficulties.empty()) return fail(std::string(SKIN_WITH_DIFFICULTIES));
  QUARN_TRY_STATUS(confined_upload_source(in.source));

  // The job's first write comes after the input checks. It also ends the run before the costly
  // hashing pass if the job was cancelled while waiting.
  QUARN_TRY_STATUS(flow.step({.state = upload_jobs::PREPARING}));
  emit_upload_progress(flow.app(), "Preparing", 0, 0);

  auto hashed = package_digest(flow.app(), in.source, ready.is_skin, in.difficulties, flow.stop());
  if (!hashed) return flow.failed(hashed.error(), BEFORE_SENDING);
  ready.package = std::move(*hashed);
  // The digest and size are stored together with the state, so a job that this step moves to
  // "uploading" has both.
  QUARN_TRY_STATUS(flow.step({.state = upload_jobs::UPLOADING,
                              .package_sha256 = ready.package.sha256,
                              .package_size = ready.package.size}));
  return ready;
}

// The service's answer to the package's announcement, as it came.
Result<json> announce(Flow& flow, const Ready& ready) {
  service::Call call = upload_call(ready.transport.client->limits(), ready.base,
                                   flow.in().access_token, "POST", "api/v1/storage/request-upload/",
                                   {.transport = "Could not create secure upload session",
                                    .status_prefix = "Upload session was rejected"});
  // The optional needs a string in it before append_json can write to it.
  call.body.emplace();
  append_json(*call.body,
              request_session(ready.package.sha256, ready.package.size, flow.in().kind));
  // A 501 reply gets the multipart message instead of the general rejection text.
  call.on_refused = service::refused_as(501, std::string(multipart::MULTIPART_DISABLED));
  // A lost reply leaves open whether the service created the session, so it is marked as
  // unconfirmed rather than as a refusal.
  call.unanswered = ErrorKind::unconfirmed;
  auto answer = service::exchange(call, flow.stop());
  // This must come before the general case: an unconfirmed outcome is only returned, while
  // failed() would write it to the job at once.
  if (!answer && service::unconfirmed(answer.error())) return flow.returned(answer.error());
  if (!answer) return flow.failed(answer.error(), BEFORE_SENDING);
  auto value = json_read::parse_strict(*answer);
  if (!value) return fail("Upload session response was invalid");
  return std::move(*value);
}

struct Existing {
  std::optional<bool> exists;
  std::optional<std::string> sha256;
};

// The package the service already holds: nothing is sent, and the job completes with the
// service's digest once it is the package's own.
Result<std::optional<ordered_json>> already_exists(Flow& flow, const Ready& ready,
                                                   const json& answer) {
  using R = Existing;
  using json_read::field;
  using json_read::loose;
  QUARN_TRY(const Existing held,
            json_read::read_loose_record<R>(answer, field("exists", &R::exists, loose<bool>),
                                            field("sha256", &R::sha256, loose<std::string>)));
  // An absent member differs from true just as false does, so the run then goes on to read the
  // answer as a new session.
  if (held.exists != true) return std::nullopt;
  if (!held.sha256) return fail("Existing upload response omitted its content hash");
  const std::string& held_sha = *held.sha256;
  // Only the lower-case form is accepted; a digest with upper-case letters is refused even if it
  // names the same bytes.
  if (!digest::is_sha256_hex(held_sha) || text::ascii_lower(held_sha) != held_sha) {
    return flow.failed("Existing upload response contained an invalid content hash",
                       BEFORE_SENDING);
  }
  if (auto same = matching_service_digest(held_sha, ready.package.sha256); !same) {
    return flow.failed(same.error(), BEFORE_SENDING);
  }
  const std::uint64_t size = ready.package.size;
  // The empty error clears a failure left by an earlier run. The row is written before the event,
  // so a listener that reads the job on "Completed" finds it completed.
  QUARN_TRY_STATUS(flow.step({.state = upload_jobs::COMPLETED,
                              .package_sha256 = held_sha,
                              .package_size = size,
                              .error = ""}));
  emit_upload_progress(flow.app(), "Completed", size, size);
  // No session was finalised on this path, so the reply is put together here instead of coming
  // from a completion record.
  ordered_json reply = ordered_json::object();
  reply["exists"] = true;
  reply["session_status"] = "finalized";
  reply["sha256"] = held_sha;
  return reply;
}

// A session for exactly this package; the job records the service's session.
Result<UploadSession> opened_session(Flow& flow, const Ready& ready, const json& answer) {
  auto session = read_upload_session(answer);
  if (!session) return flow.failed("Upload session response was invalid", BEFORE_SENDING);
  // The size must match exactly, not merely suffice: for a package of 5000 bytes, a session that
  // allows 6000 is refused as meant for something else.
  if (session->max_size_bytes != ready.package.size || !uuid::is_hyphenated(session->session_id)) {
    return flow.failed("Upload session does not match the selected package", BEFORE_SENDING);
  }
  // Each update carries a state, so "uploading" is written again just to record the session. A job
  // cancelled since the announcement is noticed here, before any byte is sent.
  QUARN_TRY_STATUS(
      flow.step({.state = upload_jobs::UPLOADING, .server_session_id = session->session_id}));
  return std::move(*session);
}

Status send_in_parts(Flow& flow, const Ready& ready, const UploadSession& session) {
  const UploadInputs& in = flow.in();
  // The digest and size of the hashing pass go along as the expected values. The job's identifier
  // and account may be absent, as in a run without a job.
  const multipart::MultipartUpload parts{
      .source = in.source,
      .is_skin = ready.is_skin,
      .difficulties = in.difficulties,
      .expected_sha256 = ready.package.sha256,
      .package_size = ready.package.size,
      .server_session_id = session.session_id,
      .access_token = in.access_token,
      .api_base = ready.base,
      .api_base_text = in.api_base,
      .client = ready.transport.client,
      .limiter = ready.transport.limiter,
      .job_session_uuid = in.job_session_uuid,
      .account_id = in.job_account_id,
      .metadata = in.metadata,
  };
  if (auto sent = multipart::upload_multipart(flow.app(), parts, flow.stop()); !sent) {
    return flow.failed(sent.error(), all_sent(ready.package.size));
  }
  return ok();
}

// The single PUT: the package produced a second time as the body, and trusted only when that
// pass gave the bytes that were hashed.
Status send_whole(Flow& flow, const Ready& ready, const UploadSession& session) {
  const UploadInputs& in = flow.in();
  const std::uint64_t size = ready.package.size;
  // The threshold itself already belongs to multipart: 67,108,863 bytes may go in one PUT,
  // 67,108,864 may not. A service that offers a single PUT for such a package is refused before
  // sending.
  if (size >= MULTIPART_THRESHOLD) {
    return flow.failed(std::string(multipart::MULTIPART_DISABLED), BEFORE_SENDING);
  }
  // An absent mode counts as "single", but an absent method is refused, because an empty optional
  // never equals "PUT".
  if (session.method != "PUT" || (session.upload_mode && *session.upload_mode != "single")) {
    return flow.failed("Upload session does not authorize a single object PUT", BEFORE_SENDING);
  }
  if (!session.upload_url) return fail("Upload session omitted its URL");
  // The address and the headers both come from the service's reply, so they are checked before the
  // package is opened again.
  auto storage = origin::checked_storage_upload_url(*session.upload_url);
  if (!storage) return flow.failed(storage.error(), BEFORE_SENDING);
  auto headers = checked_upload_headers(session.required_headers, size, ready.package.sha256);
  if (!headers) return flow.failed(headers.error(), BEFORE_SENDING);

  auto stream = package_stream(in.source, ready.is_skin, in.difficulties);
  if (!stream) return flow.failed(stream.error(), BEFORE_SENDING);
  auto state = std::make_shared<SendDigest>();
  http::Request put{.method = "PUT", .url = storage->href(), .headers = std::move(*headers)};
  // The source refers to the stream, which is declared before the request and therefore destroyed
  // after it.
  put.source = send_source(flow, *stream, ready.transport.limiter, state, size);
  // The declared length is the size from the hashing pass, and send_source holds the second pass
  // to exactly that many bytes.
  put.source_size = size;
  auto stored = ready.transport.client->fetch(put, http::success_status, flow.stop());
  if (!stored) {
    // Nothing reads the stream any more, so its producer is told to end instead of being waited
    // for.
    stream->task.abort();
    // A body cut off for the package's sake keeps the package's reason; a transport's own
    // text is not the user's business.
    if (stored.error().kind == http::Fault::handler) {
      return flow.failed(std::string(PUT_FAILED) + ": " + stored.error().detail, all_sent(size));
    }
    return flow.failed(std::string(PUT_FAILED), all_sent(size));
  }
  // A reply that arrived whole may still be a refusal, so the status is judged apart from the
  // transport.
  if (!http::success_status(stored->head.status)) {
    stream->task.abort();
    return flow.failed(
        service::status_message("Object storage rejected the upload", stored->head.status),
        all_sent(size));
  }
  // The producer can fail after its last byte was read, so its result is needed before the digests
  // are compared.
  if (auto packaged = stream->task.wait(); !packaged) {
    return flow.failed(packaged.error(), all_sent(size));
  }
  std::lock_guard lock(state->mutex);
  // The digest covers the bytes that were actually handed to the client, so an edit that kept the
  // package's length still shows. The bytes are already in storage by now, but returning here
  // keeps them from being finalised.
  if (state->count != size || state->sha.finish() != ready.package.sha256) {
    return flow.failed(
        "Source changed between package verification and upload; the staged upload was not "
        "finalized",
        all_sent(size));
  }
  return ok();
}

// The stored bytes become the package, known by a digest that must be the package's own.
Result<ordered_json> finalise(Flow& flow, const Ready& ready, const UploadSession& session) {
  const std::uint64_t size = ready.package.size;
  // Sending can take long, and a cancellation may exist only in the store without a stop request.
  // This is the last look before the service is asked to finalise.
  QUARN_TRY_STATUS(flow.check_not_cancelled());
  emit_upload_progress(flow.app(), "Processing", size, size);
  auto completion =
      finalize_with_retries(*ready.transport.client, ready.base, flow.in().access_token,
                            session.session_id, flow.in().metadata, flow.stop());
  if (!completion) return flow.failed(completion.error(), all_sent(size));
  // The service's digest is compared with the one from the hashing pass, so the job cannot
  // complete for a different package.
  if (auto same = matching_service_digest(completion->sha256, ready.package.sha256); !same) {
    return flow.failed(same.error(), all_sent(size));
  }
  QUARN_TRY_STATUS(flow.step({.state = upload_jobs::COMPLETED,
                              .package_sha256 = ready.package.sha256,
                              .package_size = size,
                              .error = ""}));
  emit_upload_progress(flow.app(), "Completed", size, size);
  return to_json(*completion);
}

}  // namespace

Result<ordered_json> upload_stable_content_with_job_inner(AppHandle& app, const UploadInputs& in,
                                                          std::stop_token stop) {
  Flow flow(app, in, std::move(stop));
  QUARN_TRY(const Ready ready, prepare(flow));
  QUARN_TRY(const json answer, announce(flow, ready));
  QUARN_TRY(auto existing, already_exists(flow, ready, answer));
  // With the package already held there is no session to open, and the prepared reply ends the
  // run.
  if (existing) return std::move(*existing);
  QUARN_TRY(const UploadSession session, opened_session(flow, ready, answer));
  // Any other mode, or none, goes to send_whole, which refuses modes it does not know. Both paths
  // must succeed before finalise runs.
  if (session.upload_mode == "multipart") {
    QUARN_TRY_STATUS(send_in_parts(flow, ready, session));
  } else {
    QUARN_TRY_STATUS(send_whole(flow, ready, session));
  }
  return finalise(flow, ready, session);
}

Result<ordered_json> upload_stable_content_with_job(AppHandle& app, const UploadInputs& in,
                                                    std::stop_token stop) {
  // The token is passed as a copy, because it is asked again after the run.
  auto result = upload_stable_content_with_job_inner(app, in, stop);
  // A stop or a cancellation is not a failure, so the job keeps the state it has and no "Failed"
  // event is sent.
  if (!result && !stop.stop_requested() && !is_cancellation(result.error())) {
    if (const auto job = job_of(in)) {
      // The Flow and its store are gone by now, so the same job is addressed through a new store.
      record_failure(upload_jobs::JobStore::in_app_data(), *job, result.error().message());
    }
    emit_upload_progress(app, "Failed", BEFORE_SENDING.transferred, BEFORE_SENDING.total);
  }
  return result;
}

Result<ordered_json> upload_stable_content(AppHandle& app, const std::string& account_id,
                                           const std::string& access_token,
                                           const std::string& api_base, const fs::path& source,
                                           const std::string& kind,
                                           const std::vector<fs::path>& difficulties,
                                           const UploadMetadata& metadata, std::stop_token stop) {
  // With an account but no job identifier, job_of finds no job: the upload runs and reports
  // progress, but writes nothing to the job store.
  UploadInputs in{.api_base = api_base,
                  .access_token = access_token,
                  .source = source,
                  .kind = kind,
                  .difficulties = difficulties,
                  .metadata = metadata,
                  .job_account_id = account_id,
                  .job_session_uuid = std::nullopt};
  return upload_stable_content_with_job(app, in, std::move(stop));
}

}  // namespace quarn::upload
