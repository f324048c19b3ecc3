#include "quarn/upload/stable_upload.hpp"

#include <limits>
#include <memory>
#include <mutex>

#include "quarn/common/beneath.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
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
#include "quarn/upload/origin_policy.hpp"
#include "quarn/upload/package_source.hpp"
#include "quarn/upload/service_calls.hpp"
#include "quarn/upload/upload_jobs.hpp"

namespace quarn::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds UPLOAD_TIMEOUT = 3600s;
constexpr std::string_view PUT_FAILED = "Direct object-storage upload failed";
constexpr std::string_view MULTIPART_DISABLED =
    "Multipart uploads are disabled in this environment; no multipart session was started";

// The digest and byte count of the send pass, shared with the request body's source.
struct SendDigest {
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

std::optional<upload_jobs::JobKey> job_of(const UploadInputs& in) {
  if (!in.job_account_id || !in.job_session_uuid) return std::nullopt;
  return upload_jobs::JobKey{*in.job_session_uuid, *in.job_account_id};
}

void record_failure(const upload_jobs::JobKey& job, const std::string& message) {
  (void)upload_jobs::JobStore::in_app_data().update(
      job, {.state = upload_jobs::FAILED, .error = message});
}

// One run of the flow: its job, if any, and the failures it reports itself.
class Flow {
 public:
  Flow(AppHandle& app, const UploadInputs& in, std::stop_token stop)
      : app_(app), stop_(std::move(stop)), job_(job_of(in)) {}

  // A job step; without a job nothing is written.
  Status step(const upload_jobs::JobUpdate& update) {
    if (!job_) return ok();
    QUARN_TRY(const bool changed, upload_jobs::JobStore::in_app_data().update(*job_, update));
    if (!changed) return cancelled(JOB_CANCELLED_OR_GONE);
    return ok();
  }

  // Ends the run with `message`, marking the job failed and reporting "Failed" at `at`. After
  // a stop nothing more is written or sent.
  std::unexpected<Error> failed(Error error, FailedAt at) {
    if (stop_.stop_requested()) return cancelled();
    if (is_cancellation(error)) return fail(std::move(error));
    if (job_) record_failure(*job_, error.message());
    emit_upload_progress(app_, "Failed", at.transferred, at.total);
    return fail(std::move(error));
  }

  // A message the flow only returns; a stop still reads as the cancellation it is.
  std::unexpected<Error> returned(std::string message) {
    if (stop_.stop_requested()) return cancelled();
    return fail(std::move(message));
  }

  Status check_not_cancelled() {
    if (!job_) return ok();
    QUARN_TRY(const bool gone, upload_jobs::JobStore::in_app_data().is_cancelled(*job_));
    if (gone) return cancelled();
    return ok();
  }

  AppHandle& app() { return app_; }
  const std::stop_token& stop() const { return stop_; }

 private:
  AppHandle& app_;
  std::stop_token stop_;
  std::optional<upload_jobs::JobKey> job_;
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
  return
      [&flow, &stream, limiter = std::move(limiter), state = std::move(state), size,
       passed = std::uint64_t{0}](char* buffer, std::size_t room) mutable -> Result<std::size_t> {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>({room, SEND_CHUNK, size - passed}));
        if (n == 0) return std::size_t{0};
        QUARN_TRY_STATUS(stream.read_exactly(buffer, n, flow.stop()));
        passed += n;
        // The last declared bytes go out only once the stream is known to end with them.
        if (passed == size) QUARN_TRY_STATUS(stream.expect_end(flow.stop()));
        if (!limiter->wait_for_chunk(n, flow.stop())) return cancelled();
        std::lock_guard lock(state->mutex);
        state->sha.update(buffer, n);
        state->count = n > std::numeric_limits<std::uint64_t>::max() - state->count
                           ? std::numeric_limits<std::uint64_t>::max()
                           : state->count + n;
        if (state->count == size || state->count % UPLOAD_REPORT_STEP < n) {
          emit_upload_progress(flow.app(), "Uploading", state->count, size);
        }
        return n;
      };
}

}  // namespace

Status validate_package_size(std::uint64_t size, bool is_skin) {
  if (size < 1 || size > limit_for(is_skin)) return fail(std::string(PACKAGE_TOO_LARGE));
  return ok();
}

bool metadata_within_limits(const UploadMetadata& m) {
  return m.title.size() <= 256 && m.artist.size() <= 256 && m.creator.size() <= 64 &&
         m.version.size() <= 128;
}

Result<url::Url> checked_upload_base(std::string_view api_base) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  QUARN_TRY(url::Url base, checked_api_base_url(api_base, true));
  if (base.host && mutation_api_is_blocked(*base.host)) return fail(std::string(UPLOADS_BLOCKED));
  return base;
}

Result<UploadTransport> upload_transport() {
  QUARN_TRY(auto client, upload_client(UPLOAD_TIMEOUT));
  QUARN_TRY(const auto limits, library::load_transfer_limits());
  QUARN_TRY(auto limiter,
            transfer_limits::RateLimiter::shared(true, limits.upload_bytes_per_second));
  return UploadTransport{std::make_shared<const http::Client>(std::move(client)),
                         std::move(limiter)};
}

Status confined_upload_source(const fs::path& source) {
  if (text::decode_utf8_lossy(source.native()).starts_with("lazer:")) return ok();
  const auto resolved = files::resolve_path(source);
  if (!resolved || !files::exists_no_follow(*resolved)) {
    return fail(std::string(SOURCE_OUTSIDE_LIBRARY));
  }
  QUARN_TRY(const auto installations, library::list());
  for (const auto& installation : installations) {
    if (installation.kind != "stable") continue;
    const auto folders = library::stable_folders(installation);
    if (!folders) continue;
    for (const fs::path& root : {folders->songs, folders->skins}) {
      if (*resolved != root && files::is_within(*resolved, root)) return ok();
    }
  }
  return fail(std::string(SOURCE_OUTSIDE_LIBRARY));
}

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
    if (stop.stop_requested()) return cancelled();
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (*n > std::numeric_limits<std::uint64_t>::max() - size) {
      return fail("Package size overflow");
    }
    size += *n;
    if (size > limit_for(is_skin)) {
      stream.task.abort();
      return fail(std::string(PACKAGE_TOO_LARGE));
    }
    sha.update(buffer.data(), *n);
    if (size - reported >= HASH_REPORT_STEP) {
      emit_upload_progress(app, "Hashing", size, 0);
      reported = size;
    }
  }
  emit_upload_progress(app, "Hashing", size, 0);
  QUARN_TRY_STATUS(stream.task.wait());
  QUARN_TRY_STATUS(validate_package_size(size, is_skin));
  return PackageDigest{size, sha.finish()};
}

Result<ordered_json> upload_stable_content_with_job_inner(AppHandle& app, const UploadInputs& in,
                                                          std::stop_token stop) {
  Flow flow(app, in, stop);
  if (!valid_access_token(in.access_token)) return fail(std::string(INVALID_SESSION));
  if (!metadata_within_limits(in.metadata)) return fail(std::string(METADATA_TOO_LONG));
  if (in.kind != "beatmap" && in.kind != "skin") return fail(std::string(UNSUPPORTED_KIND));
  const bool is_skin = in.kind == "skin";

  QUARN_TRY(const url::Url base, checked_upload_base(in.api_base));
  QUARN_TRY(const auto transport, upload_transport());
  const auto& client = transport.client;
  const auto& limiter = transport.limiter;

  if (is_skin && !in.difficulties.empty()) return fail(std::string(SKIN_WITH_DIFFICULTIES));
  QUARN_TRY_STATUS(confined_upload_source(in.source));

  QUARN_TRY_STATUS(flow.step({.state = upload_jobs::PREPARING}));
  emit_upload_progress(app, "Preparing", 0, 0);

  auto hashed = package_digest(app, in.source, is_skin, in.difficulties, stop);
  if (!hashed) return flow.failed(hashed.error(), BEFORE_SENDING);
  const std::uint64_t size = hashed->size;
  const std::string& sha256 = hashed->sha256;
  QUARN_TRY_STATUS(
      flow.step({.state = upload_jobs::UPLOADING, .package_sha256 = sha256, .package_size = size}));

  // The upload session.
  QUARN_TRY(const url::Url request_route,
            service_route(base, "api/v1/storage/request-upload/", "Invalid API route"));
  std::string request_body;
  append_json(request_body, request_session(sha256, size, in.kind));
  QUARN_TRY(
      const auto answer,
      send_request(*client, service_request("POST", request_route, in.access_token, request_body),
                   stop));
  if (!answer) return flow.returned("Could not create secure upload session");
  if (answer->head.status == 501)
    return flow.failed(std::string(MULTIPART_DISABLED), BEFORE_SENDING);
  if (!answer->body_read) {
    return flow.failed(service::status_message("Upload session was rejected", answer->head.status),
                       BEFORE_SENDING);
  }
  auto value = json_read::parse_strict(answer->body);
  if (!value) return fail("Upload session response was invalid");

  if (value->is_object()) {
    if (auto exists = value->find("exists"); exists != value->end() && *exists == json(true)) {
      auto held = value->find("sha256");
      if (held == value->end() || !held->is_string()) {
        return fail("Existing upload response omitted its content hash");
      }
      const std::string& held_sha = held->get_ref<const std::string&>();
      if (!digest::is_sha256_hex(held_sha) || text::ascii_lower(held_sha) != held_sha) {
        return flow.failed("Existing upload response contained an invalid content hash",
                           BEFORE_SENDING);
      }
      if (auto same = matching_service_digest(held_sha, sha256); !same) {
        return flow.failed(same.error(), BEFORE_SENDING);
      }
      QUARN_TRY_STATUS(flow.step({.state = upload_jobs::COMPLETED,
                                  .package_sha256 = held_sha,
                                  .package_size = size,
                                  .error = ""}));
      emit_upload_progress(app, "Completed", size, size);
      ordered_json reply = ordered_json::object();
      reply["exists"] = true;
      reply["session_status"] = "finalized";
      reply["sha256"] = held_sha;
      return reply;
    }
  }

  auto session = read_upload_session(*value);
  if (!session) return flow.failed("Upload session response was invalid", BEFORE_SENDING);
  if (session->max_size_bytes != size || !uuid::is_hyphenated(session->session_id)) {
    return flow.failed("Upload session does not match the selected package", BEFORE_SENDING);
  }
  QUARN_TRY_STATUS(
      flow.step({.state = upload_jobs::UPLOADING, .server_session_id = session->session_id}));

  if (session->upload_mode == "multipart") {
    multipart::MultipartUpload parts{
        .source = in.source,
        .is_skin = is_skin,
        .difficulties = in.difficulties,
        .expected_sha256 = sha256,
        .package_size = size,
        .server_session_id = session->session_id,
        .access_token = in.access_token,
        .api_base = base,
        .api_base_text = in.api_base,
        .client = client,
        .limiter = limiter,
        .job_session_uuid = in.job_session_uuid,
        .account_id = in.job_account_id,
        .metadata = in.metadata,
    };
    if (auto sent = multipart::upload_multipart(app, parts, stop); !sent) {
      return flow.failed(sent.error(), all_sent(size));
    }
  } else {
    if (size >= MULTIPART_THRESHOLD)
      return flow.failed(std::string(MULTIPART_DISABLED), BEFORE_SENDING);
    if (session->method != "PUT" || (session->upload_mode && *session->upload_mode != "single")) {
      return flow.failed("Upload session does not authorize a single object PUT", BEFORE_SENDING);
    }
    if (!session->upload_url) return fail("Upload session omitted its URL");
    auto storage = checked_storage_upload_url(*session->upload_url);
    if (!storage) return flow.failed(storage.error(), BEFORE_SENDING);
    auto headers = checked_upload_headers(session->required_headers, size, sha256);
    if (!headers) return flow.failed(headers.error(), BEFORE_SENDING);

    auto stream = package_stream(in.source, is_skin, in.difficulties);
    if (!stream) return flow.failed(stream.error(), BEFORE_SENDING);
    auto state = std::make_shared<SendDigest>();
    http::Request put{.method = "PUT", .url = storage->href(), .headers = std::move(*headers)};
    put.source = send_source(flow, *stream, limiter, state, size);
    put.source_size = size;
    auto stored = client->fetch(put, http::success_status, stop);
    if (!stored) {
      stream->task.abort();
      // A body cut off for the package's sake keeps the package's reason; a transport's own
      // text is not the user's business.
      if (stored.error().kind == http::Fault::handler) {
        return flow.failed(std::string(PUT_FAILED) + ": " + stored.error().detail, all_sent(size));
      }
      return flow.failed(std::string(PUT_FAILED), all_sent(size));
    }
    if (!http::success_status(stored->head.status)) {
      stream->task.abort();
      return flow.failed(
          service::status_message("Object storage rejected the upload", stored->head.status),
          all_sent(size));
    }
    if (auto packaged = stream->task.wait(); !packaged) {
      return flow.failed(packaged.error(), all_sent(size));
    }
    std::lock_guard lock(state->mutex);
    if (state->count != size || state->sha.finish() != sha256) {
      return flow.failed(
          "Source changed between package verification and upload; the staged upload was not "
          "finalized",
          all_sent(size));
    }
  }

  QUARN_TRY_STATUS(flow.check_not_cancelled());
  emit_upload_progress(app, "Processing", size, size);
  auto completion =
      finalize_with_retries(*client, base, in.access_token, session->session_id, in.metadata, stop);
  if (!completion) return flow.failed(completion.error(), all_sent(size));
  if (auto same = matching_service_digest(completion->sha256, sha256); !same) {
    return flow.failed(same.error(), all_sent(size));
  }
  QUARN_TRY_STATUS(flow.step({.state = upload_jobs::COMPLETED,
                              .package_sha256 = sha256,
                              .package_size = size,
                              .error = ""}));
  emit_upload_progress(app, "Completed", size, size);
  return to_json(*completion);
}

Result<ordered_json> upload_stable_content_with_job(AppHandle& app, const UploadInputs& in,
                                                    std::stop_token stop) {
  auto result = upload_stable_content_with_job_inner(app, in, stop);
  if (!result && !stop.stop_requested() && !is_cancellation(result.error())) {
    if (const auto job = job_of(in)) record_failure(*job, result.error().message());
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
