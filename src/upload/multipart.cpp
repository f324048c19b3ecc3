/*
 * Uploads a package to object storage in numbered parts under one server session. A run asks the
 * service for a part plan, stores it if the upload belongs to a job, and asks which parts are
 * already held. It then reads the whole package in order, hashing every part but signing and
 * sending only the missing ones. Completion is requested only after the packaging task, the byte
 * count and the SHA-256 have been checked. A cleanup guard spans the run and cancels the session
 * on exit unless the outcome disarms it or preserves the session for a later resume.
 */
#include "quarn/upload/multipart.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <limits>

#include "quarn/common/digest.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/origin_policy.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/common/service_call.hpp"
#include "quarn/common/text.hpp"
#include "quarn/library/database.hpp"
#include "quarn/upload/cancellation.hpp"
#include "quarn/upload/grant_headers.hpp"
#include "quarn/upload/package_source.hpp"
#include "quarn/upload/upload_jobs.hpp"

namespace quarn::upload::multipart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json_read::field;
using json_read::loose;
using json_read::ObjectReader;

std::string session_body(std::string_view session_id) {
  return json{{"session_id", session_id}}.dump();
}

// A call about the session; a stop ends it as the job's cancellation.
service::Call session_call(const http::Client& client, const url::Url& base, std::string_view token,
                           std::string method, std::string route, service::Say say) {
  return upload_call(client.limits(), base, token, std::move(method), std::move(route), say);
}

// The service's replies are read leniently: a member missing or of another kind is absent.
struct PlanReply {
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> part_size;
  std::optional<std::uint64_t> part_count;
};

Result<PlanReply> read_plan(const json& value) {
  using R = PlanReply;
  return json_read::read_loose_record<R>(value,
                                         field("session_id", &R::session_id, loose<std::string>),
                                         field("part_size", &R::part_size, loose<std::uint64_t>),
                                         field("part_count", &R::part_count, loose<std::uint64_t>));
}

struct GrantReply {
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> part_number;
  std::optional<std::string> upload_url;
  std::map<std::string, std::string> required_headers;
};

// Headers that are not all texts are taken as none, for the header checks to judge.
Result<std::map<std::string, std::string>> granted_headers(ObjectReader& reader,
                                                           std::string_view key) {
  std::map<std::string, std::string> granted;
  const json* headers = reader.optional(key);
  if (headers == nullptr || !headers->is_object()) return granted;
  for (const auto& [name, field] : headers->items()) {
    if (!field.is_string()) return std::map<std::string, std::string>();
    granted[name] = field.get<std::string>();
  }
  return granted;
}

Result<GrantReply> read_grant(const json& value) {
  using R = GrantReply;
  return json_read::read_loose_record<R>(
      value, field("session_id", &R::session_id, loose<std::string>),
      field("part_number", &R::part_number, loose<std::uint64_t>),
      field("upload_url", &R::upload_url, loose<std::string>),
      field("required_headers", &R::required_headers, granted_headers));
}

struct StatusReply {
  std::optional<std::string> session_id;
  std::optional<std::string> status;
  std::optional<bool> completed;
  std::optional<std::uint64_t> part_size;
  std::optional<std::uint64_t> part_count;
  std::optional<std::string> sha256;
  // Order and duplicates are kept as the service sent them; query_multipart_status checks the
  // range and turns the list into a set.
  std::vector<std::uint64_t> uploaded_parts;
};

// The part numbers in the order given; entries that are no part number are passed over.
Result<std::vector<std::uint64_t>> part_numbers(ObjectReader& reader, std::string_view key) {
  std::vector<std::uint64_t> numbers;
  const json* parts = reader.optional(key);
  if (parts == nullptr || !parts->is_array()) return numbers;
  for (const auto& element : *parts) {
    // An entry such as -1 or "3" is dropped here, but 0 is unsigned and gets through, to be
    // refused later by check_against_plan.
    if (element.is_number_unsigned()) numbers.push_back(element.get<std::uint64_t>());
  }
  return numbers;
}

Result<StatusReply> read_status(const json& value) {
  using R = StatusReply;
  return json_read::read_loose_record<R>(value,
                                         field("session_id", &R::session_id, loose<std::string>),
                                         field("status", &R::status, loose<std::string>),
                                         field("completed", &R::completed, loose<bool>),
                                         field("part_size", &R::part_size, loose<std::uint64_t>),
                                         field("part_count", &R::part_count, loose<std::uint64_t>),
                                         field("sha256", &R::sha256, loose<std::string>),
                                         field("uploaded_parts", &R::uploaded_parts, part_numbers));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts rather than adds, because max - a cannot wrap while a + b can. With a = max
  // - 1 and b = 3, 3 > 1 holds and the result is max.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The exchange that opens (or reopens) the session's part plan.
struct Plan {
  // Size in bytes of each part but the last, which carries the remainder and may be shorter.
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
};

Result<Plan> initiate(const MultipartUpload& u, std::stop_token stop) {
  service::Call call = session_call(*u.client, u.api_base, u.access_token, "POST",
                                    "api/v1/storage/multipart/initiate/",
                                    {.transport = "Could not initialize resumable upload",
                                     .status_prefix = "Multipart initiation was rejected",
                                     .decoding = "Multipart initiation response was invalid",
                                     .route = "Invalid multipart initiation route"});
  call.body = session_body(u.server_session_id);
  call.on_refused = service::refused_as(501, std::string(MULTIPART_DISABLED));
  QUARN_TRY(const PlanReply reply, service::fetch<PlanReply>(call, read_plan, stop));
  // An absent part_count becomes 0, which multipart_plan_matches refuses, so a reply without it
  // needs no error path of its own. No plan leaves this function unchecked, and the part
  // arithmetic in send_parts relies on that.
  const Plan plan{reply.part_size.value_or(0), reply.part_count.value_or(0)};
  if (!multipart_plan_matches(reply.session_id, u.server_session_id, plan.part_size,
                              plan.part_count, u.package_size)) {
    return fail("Multipart server limits do not match the selected package");
  }
  return plan;
}

// What the service says it holds may only name parts of the plan it gave.
Status check_against_plan(const MultipartStatus& status, const Plan& plan,
                          std::string_view expected_sha256) {
  // In a status, 0 means that the reply gave no usable number, so only a value that is present can
  // contradict the plan.
  const bool plan_differs = (status.part_size != 0 && status.part_size != plan.part_size) ||
                            (status.part_count != 0 && status.part_count != plan.part_count);
  bool stray_part = false;
  // query_multipart_status can range-check only against the count in its own reply. This check
  // uses the plan's count, so it also covers replies that gave none: with a plan of 3 parts, a
  // held part 0 or 4 is a stray.
  for (std::uint64_t n : status.uploaded_parts) stray_part |= n == 0 || n > plan.part_count;
  if (plan_differs || stray_part) return fail("Multipart status does not match the upload plan");
  // The hash counts only once the service calls the session completed, since upload_multipart then
  // returns success without reading the package at all. Letter case is ignored because hex digests
  // may be written either way.
  if (status.completed && status.sha256 && !text::ascii_iequals(*status.sha256, expected_sha256)) {
    return fail("The share service reported a different content hash than the package sent");
  }
  return ok();
}

// Both job_session_uuid and account_id must hold a value, because they are dereferenced unchecked;
// upload_multipart tests them before calling. The row is written before any part is sent, so the
// plan and the server session are on record if the run breaks off later.
Status persist_plan(const MultipartUpload& u, const Plan& plan) {
  upload_jobs::Selection difficulties;
  for (const auto& path : u.difficulties) {
    difficulties.push_back(text::decode_utf8_lossy(path.native()));
  }
  QUARN_TRY_STATUS(upload_jobs::JobStore::in_app_data().persist_plan({
      .session_uuid = *u.job_session_uuid,
      .account_id = *u.account_id,
      .source_ref = text::decode_utf8_lossy(u.source.native()),
      .selected_difficulties = std::move(difficulties),
      .package_sha256 = u.expected_sha256,
      .package_size = u.package_size,
      .metadata = u.metadata,
      .part_size = plan.part_size,
      .part_count = plan.part_count,
      .api_base = u.api_base_text,
      .server_session_id = u.server_session_id,
  }));
  return ok();
}

struct PartGrant {
  std::string url;
  http::Headers headers;
};

// A part grant is used only when it names this session and part, and its address and headers
// pass the storage checks. `lease_expired` is set when the service says the session has gone.
Result<PartGrant> sign_part(const MultipartUpload& u, std::uint64_t n, std::uint64_t length,
                            bool& lease_expired, std::stop_token stop) {
  service::Call call = session_call(*u.client, u.api_base, u.access_token, "POST",
                                    "api/v1/storage/multipart/sign-part/",
                                    {.transport = "Could not authorize multipart part",
                                     .status_prefix = "Multipart part authorization was rejected",
                                     .decoding = "Multipart part authorization was invalid",
                                     .route = "Invalid multipart part route"});
  call.body = json{{"part_number", n}, {"session_id", u.server_session_id}}.dump();
  // The flag is captured by reference and belongs to upload_multipart, which outlives this call.
  // It travels beside the error so that the caller can tell an expired session from other failures
  // without comparing message texts. Statuses other than 410 return nullopt, which leaves them
  // without a special error here.
  call.on_refused = [&lease_expired](int status) -> std::optional<Error> {
    if (status != 410) return std::nullopt;
    lease_expired = true;
    return Error(std::string(LEASE_EXPIRED));
  };
  QUARN_TRY(const GrantReply grant, service::fetch<GrantReply>(call, read_grant, stop));
  // Comparing an optional with a plain value is unequal when the optional is empty, so a reply
  // that omits either member is refused here too.
  if (grant.session_id != u.server_session_id || grant.part_number != n) {
    return fail("Multipart part grant did not match the requested session");
  }
  if (!grant.upload_url) return fail("Multipart part grant omitted its URL");
  QUARN_TRY(const url::Url checked, origin::checked_storage_upload_url(*grant.upload_url));
  // The length is that of the part actually read, so the headers are judged against the body that
  // put_part will send.
  QUARN_TRY(auto headers, checked_multipart_part_headers(grant.required_headers, length));
  return PartGrant{checked.href(), std::move(headers)};
}

// Takes the grant and the bytes by value and moves them into the request, so a part's buffer is
// not copied on its way out and is released when this returns.
Status put_part(const MultipartUpload& u, PartGrant grant, std::string bytes,
                std::stop_token stop) {
  http::Request request{.method = "PUT",
                        .url = std::move(grant.url),
                        .headers = std::move(grant.headers),
                        .body = std::move(bytes)};
  auto reply = u.client->fetch(request, http::success_status, stop);
  if (!reply) {
    // The stop is looked at before the failure is named. upload_multipart decides by the kind of
    // error whether to keep the session, so a stopped transfer reported as a plain failure would
    // be kept for resuming instead of cancelled.
    if (stop.stop_requested()) return cancelled();
    return fail("Direct multipart object upload failed");
  }
  if (!http::success_status(reply->head.status)) {
    return fail(
        service::status_message("Object storage rejected a multipart part", reply->head.status));
  }
  return ok();
}

// Catches a cancellation recorded in the job store, which need not reach this run through its stop
// token. send_parts asks before each part, so such a cancellation takes effect at the next part
// boundary and not in the middle of a transfer. A run without a job has no record to ask about.
Status check_cancelled(const MultipartUpload& u) {
  if (!u.job_session_uuid || !u.account_id) return ok();
  QUARN_TRY(const bool gone, upload_jobs::JobStore::in_app_data().is_cancelled(
                                 {*u.job_session_uuid, *u.account_id}));
  if (gone) return cancelled();
  return ok();
}

// Reads the package part after part on its own thread, one part ahead of the sender, so that
// packing the next part overlaps signing and sending the current one; at most two parts are
// held. The last part is handed over only once the stream is known to end with it, so a
// package that runs long never has its last part sent. Destroying it stops and waits for a
// read still under way.
class PartsAhead {
 public:
  // Reads listen to source_ alone, which has two triggers: the caller's token, passed on by the
  // callback, and the destructor. If the caller's token has already been stopped, the callback
  // runs inside this constructor, so source_ has to be constructed by then.
  PartsAhead(PackageStream& stream, std::stop_token outer)
      : stream_(stream), link_(std::move(outer), [this] { source_.request_stop(); }) {}
  // The callback and the reading thread both hold `this`, so the object must stay where it was
  // built.
  PartsAhead(const PartsAhead&) = delete;
  PartsAhead& operator=(const PartsAhead&) = delete;
  ~PartsAhead() {
    // The stop has to come before the wait; otherwise an early return from send_parts would sit
    // here until the read ended by itself.
    source_.request_stop();
    // The future is invalid before the first start() and after each take(), and waiting on an
    // invalid one is undefined.
    if (ahead_.valid()) ahead_.wait();
  }

  // Calls must alternate with take(). The stream is read sequentially by one thread at a time, and
  // replacing an unfinished std::async future would block until its read ended and then lose that
  // part.
  void start(std::uint64_t length, bool last) {
    ahead_ = std::async(std::launch::async, [this, length, last]() -> Result<std::string> {
      std::string part(length, '\0');
      QUARN_TRY_STATUS(stream_.read_exactly(part.data(), part.size(), source_.get_token()));
      if (last) QUARN_TRY_STATUS(stream_.expect_end(source_.get_token()));
      return part;
    });
  }

  // Blocks until the pending read is done and passes on its error. It empties the future, so each
  // start() allows one take().
  Result<std::string> take() { return ahead_.get(); }

 private:
  PackageStream& stream_;
  std::stop_source source_;
  // Declared after source_ so that it is destroyed first. Its destructor waits for a callback
  // running on another thread, which therefore never touches a destroyed source_.
  std::stop_callback<std::function<void()>> link_;
  std::future<Result<std::string>> ahead_;
};

// Steps from opening the package to completing the session; the caller settles the guard.
Status send_parts(AppHandle& app, const MultipartUpload& u, const Plan& plan,
                  const MultipartStatus& held, PackageStream& stream, bool& lease_expired,
                  std::stop_token stop) {
  // Covers every part, held or not, because the expected hash is that of the whole package.
  digest::Sha256 sha;
  std::uint64_t offset = 0;
  std::uint64_t sent = 0;
  {
    // The inner block ends the reader before the packaging task is waited on below. On an early
    // return it likewise ends before the caller aborts that task, so no thread is still reading
    // the stream at either point.
    PartsAhead parts(stream, stop);
    parts.start(std::min(plan.part_size, u.package_size), plan.part_count == 1);
    for (std::uint64_t n = 1; n <= plan.part_count; ++n) {
      QUARN_TRY_STATUS(check_cancelled(u));
      // A part the service already holds is still read, since the stream cannot skip ahead and the
      // hash needs its bytes. Resuming saves the signing and the sending, not the packaging.
      QUARN_TRY(std::string part, parts.take());
      const std::uint64_t length = part.size();
      sha.update(part);
      if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
        return fail("Package size overflow");
      }
      offset += length;
      if (n < plan.part_count) {
        // Started before the current part is signed and sent, which is what makes the two overlap.
        // With a part size of 8 and a package of 20 there are 3 parts: after part 1 the offset is
        // 8 and min(8, 12) asks for 8; after part 2 it is 16 and min(8, 4) asks for the final 4,
        // with `last` true. The subtraction cannot wrap, because the offset stays below the
        // package size until the last part.
        parts.start(std::min(plan.part_size, u.package_size - offset), n + 1 == plan.part_count);
      }
      if (!held.uploaded_parts.contains(n)) {
        QUARN_TRY(auto grant, sign_part(u, n, length, lease_expired, stop));
        if (!u.limiter->wait_for_chunk(length, stop)) return cancelled();
        QUARN_TRY_STATUS(put_part(u, std::move(grant), std::move(part), stop));
      }
      // Held parts count as sent, so the progress of a resumed upload also moves through the parts
      // it passes over.
      sent = saturating_add(sent, length);
      emit_upload_progress(app, "Uploading", sent, u.package_size);
    }
  }
  // Reading every byte does not prove that packaging succeeded, so the task's own outcome is asked
  // for before anything is completed.
  if (auto finished = stream.task.wait(); !finished) return fail(finished.error());
  // This has to stand before the completion call: the parts are already in storage by now, and
  // completing the session is the step still withheld from a package that differs from the
  // expected one.
  if (offset != u.package_size || sha.finish() != u.expected_sha256) {
    return fail("Source changed while multipart content was being transmitted");
  }
  return complete_multipart_with_retries(*u.client, u.api_base, u.access_token, u.server_session_id,
                                         stop);
}

}  // namespace

bool multipart_plan_matches(const std::optional<std::string>& returned_session_id,
                            std::string_view expected_session_id, std::uint64_t part_size,
                            std::uint64_t part_count, std::uint64_t package_size) {
  if (!returned_session_id || *returned_session_id != expected_session_id) return false;
  if (part_size < MIN_PART_SIZE || part_size > MAX_PART_SIZE) return false;
  if (part_count < 1 || part_count > MAX_PART_COUNT) return false;
  // The count must be the package size divided by the part size, rounded up: 20 bytes in parts of
  // 8 give 2 + 1 = 3, and 16 bytes give exactly 2. Adding the remainder test avoids the overflow
  // that rounding up by adding part_size - 1 first could cause. An empty package gives 0 and never
  // matches, since the count must be at least 1.
  return part_count == package_size / part_size + (package_size % part_size != 0 ? 1 : 0);
}

Status upload_multipart(AppHandle& app, const MultipartUpload& u, std::stop_token stop) {
  // Checked before the guard exists, so an invalid ID causes no cancel request either. The ID also
  // becomes a path segment of the status route.
  if (!uuid::is_hyphenated(u.server_session_id)) return fail("Upload session ID was invalid");
  // Armed from here on: a failed initiation, a plan that could not be stored or a status that does
  // not fit leads to a cancel request when the function returns. Only the success paths and the
  // preserve() below prevent it.
  MultipartCleanupGuard guard(u.client, u.api_base, u.access_token, u.server_session_id);
  QUARN_TRY(const Plan plan, initiate(u, stop));
  // A run without a job leaves no row behind: nothing would ever move it out of "uploading".
  if (u.job_session_uuid && u.account_id) QUARN_TRY_STATUS(persist_plan(u, plan));
  QUARN_TRY(
      const MultipartStatus held,
      query_multipart_status(*u.client, u.api_base, u.access_token, u.server_session_id, stop));
  QUARN_TRY_STATUS(check_against_plan(held, plan, u.expected_sha256));
  // An earlier run may have finished the session without learning of it. The package is then not
  // even opened, and the guard must not cancel a completed session.
  if (held.completed) {
    guard.disarm();
    return ok();
  }
  QUARN_TRY(auto stream, package_stream(u.source, u.is_skin, u.difficulties));
  bool lease_expired = false;
  Status sent = send_parts(app, u, plan, held, stream, lease_expired, stop);
  if (sent) {
    guard.disarm();
    return sent;
  }
  // The packaging task may still be producing data that nobody will read, so it is told to end.
  stream.task.abort();
  // An expired or cancelled session can never be continued; anything else may be resumed.
  if (!lease_expired && !is_cancellation(sent.error())) guard.preserve();
  return sent;
}

Result<MultipartStatus> query_multipart_status(const http::Client& client, const url::Url& api_base,
                                               std::string_view access_token,
                                               std::string_view server_session_id,
                                               std::stop_token stop) {
  service::Call call =
      session_call(client, api_base, access_token, "GET",
                   "api/v1/storage/multipart/status/" + std::string(server_session_id) + "/",
                   {.transport = "Could not query multipart status",
                    .status_prefix = "Multipart status query failed",
                    .decoding = "Multipart status response was invalid",
                    .route = "Invalid multipart status route"});
  call.on_refused = service::refused_as(410, std::string(LEASE_EXPIRED));
  QUARN_TRY(const StatusReply reply, service::fetch<StatusReply>(call, read_status, stop));
  // A missing ID is tolerated here, unlike in the initiation and grant replies, because the
  // request already names the session in its route; only a contradicting ID is an error.
  if (reply.session_id && *reply.session_id != server_session_id) {
    return fail("Multipart status returned session ID mismatch");
  }
  // Reported as a cancellation and not as a failure, so callers that test is_cancellation treat it
  // like a stop by the user.
  if (reply.status == "cancelled") return cancelled(SESSION_CANCELLED);
  if (reply.status == "expired") return fail(std::string(LEASE_EXPIRED));
  MultipartStatus status;
  status.completed = reply.completed.value_or(false) || reply.status == "uploaded";
  status.part_size = reply.part_size.value_or(0);
  status.part_count = reply.part_count.value_or(0);
  status.sha256 = reply.sha256;
  for (const std::uint64_t n : reply.uploaded_parts) {
    // Without a part count there is no upper bound to test, so the numbers pass unchecked and
    // check_against_plan judges them against the plan.
    if (status.part_count != 0 && (n == 0 || n > status.part_count)) {
      return fail("Multipart status reported invalid part number " + std::to_string(n) +
                  " outside bounds (1..=" + std::to_string(status.part_count) + ")");
    }
    status.uploaded_parts.insert(n);
  }
  return status;
}

// The reply is discarded and the messages are left empty, because nobody waits for the outcome.
void cancel_multipart_session(const http::Client& client, const url::Url& api_base,
                              std::string_view access_token, std::string_view server_session_id,
                              std::stop_token stop) {
  service::Call call =
      session_call(client, api_base, access_token, "POST", "api/v1/storage/multipart/cancel/", {});
  call.body = session_body(server_session_id);
  (void)service::exchange(call, stop);
}

// Sends the completion request once and, if its outcome is unknown, asks for the session's status
// instead of sending it again. A definite refusal is returned at once.
Status complete_multipart_with_retries(const http::Client& client, const url::Url& api_base,
                                       std::string_view access_token,
                                       std::string_view server_session_id, std::stop_token stop) {
  service::Call call =
      session_call(client, api_base, access_token, "POST", "api/v1/storage/multipart/complete/",
                   {.transport = "Multipart completion response was interrupted",
                    .status_prefix = "Multipart completion was rejected",
                    .route = "Invalid multipart completion route"});
  call.body = session_body(server_session_id);
  call.on_refused = busy_service("Multipart completion");
  // Marks a request without an answer as unconfirmed, the kind tested below to choose between
  // failing and polling.
  call.unanswered = ErrorKind::unconfirmed;
  auto completed = service::exchange(call, stop);
  if (completed) return ok();
  // The service may have completed the session all the same: its status tells.
  if (!service::unconfirmed(completed.error())) return fail(std::move(completed).error());
  // Kept because polling has errors of its own; if no poll confirms the completion, the caller
  // hears the original reason.
  const std::string give_up = completed.error().message();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The pauses grow to 250, 500 and 750 ms, so the polls add 1.5 seconds of waiting besides the
    // calls themselves.
    if (!runtime::sleep_for(250ms * attempt, stop)) return cancelled();
    auto status = query_multipart_status(client, api_base, access_token, server_session_id, stop);
    if (stop.stop_requested()) return cancelled();
    // A failed status query counts as "not yet known" and uses up one attempt instead of ending
    // the loop.
    if (status && status->completed) return ok();
  }
  return fail(give_up);
}

MultipartCleanupGuard::MultipartCleanupGuard(std::shared_ptr<const http::Client> client,
                                             url::Url api_base, std::string access_token,
                                             std::string server_session_id)
    : client_(std::move(client)),
      api_base_(std::move(api_base)),
      access_token_(std::move(access_token)),
      server_session_id_(std::move(server_session_id)) {}

MultipartCleanupGuard::~MultipartCleanupGuard() {
  if (!armed_ || preserve_session_) return;
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    // The task gets its own copies because it can run after the guard is gone. The upload's stop
    // token is not handed over: it may be the very reason for the cleanup, and would then end the
    // cancel request as well.
    runtime::TaskPool::shared().spawn(
        [client = client_, base = api_base_, token = access_token_, id = server_session_id_] {
          cancel_multipart_session(*client, base, token, id);
        });
  } catch (...) {
    // No task can be started: the session is left for the service to expire.
  }
}

}  // namespace quarn::upload::multipart
