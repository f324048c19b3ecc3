#include "quarn/upload/multipart.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <limits>

#include "quarn/common/digest.hpp"
#include "quarn/common/json.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/common/text.hpp"
#include "quarn/library/database.hpp"
#include "quarn/upload/cancellation.hpp"
#include "quarn/upload/grant_headers.hpp"
#include "quarn/upload/origin_policy.hpp"
#include "quarn/upload/package_source.hpp"
#include "quarn/upload/service_calls.hpp"
#include "quarn/upload/upload_jobs.hpp"

namespace quarn::upload::multipart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string session_body(std::string_view session_id) {
  return json{{"session_id", session_id}}.dump();
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> string_member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The exchange that opens (or reopens) the session's part plan.
struct Plan {
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
};

Result<Plan> initiate(const MultipartUpload& u, std::stop_token stop) {
  QUARN_TRY(const url::Url route, service_route(u.api_base, "api/v1/storage/multipart/initiate/",
                                                "Invalid multipart initiation route"));
  QUARN_TRY(const auto reply, send_request(*u.client,
                                           service_request("POST", route, u.access_token,
                                                           session_body(u.server_session_id)),
                                           stop));
  if (!reply) return fail("Could not initialize resumable upload");
  if (reply->head.status == 501) {
    return fail(
        "Multipart uploads are disabled in this environment; no multipart session was started");
  }
  if (!reply->body_read) {
    return fail(service::status_message("Multipart initiation was rejected", reply->head.status));
  }
  auto value = json_read::parse_strict(reply->body);
  if (!value) return fail("Multipart initiation response was invalid");
  const json empty = json::object();
  const json& object = value->is_object() ? *value : empty;
  Plan plan{unsigned_member(object, "part_size").value_or(0),
            unsigned_member(object, "part_count").value_or(0)};
  if (!multipart_plan_matches(string_member(object, "session_id"), u.server_session_id,
                              plan.part_size, plan.part_count, u.package_size)) {
    return fail("Multipart server limits do not match the selected package");
  }
  return plan;
}

// What the service says it holds may only name parts of the plan it gave.
Status check_against_plan(const MultipartStatus& status, const Plan& plan,
                          std::string_view expected_sha256) {
  const bool plan_differs = (status.part_size != 0 && status.part_size != plan.part_size) ||
                            (status.part_count != 0 && status.part_count != plan.part_count);
  bool stray_part = false;
  for (std::uint64_t n : status.uploaded_parts) stray_part |= n == 0 || n > plan.part_count;
  if (plan_differs || stray_part) return fail("Multipart status does not match the upload plan");
  if (status.completed && status.sha256 && !text::ascii_iequals(*status.sha256, expected_sha256)) {
    return fail("The share service reported a different content hash than the package sent");
  }
  return ok();
}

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
  QUARN_TRY(const url::Url route, service_route(u.api_base, "api/v1/storage/multipart/sign-part/",
                                                "Invalid multipart part route"));
  const std::string body = json{{"part_number", n}, {"session_id", u.server_session_id}}.dump();
  QUARN_TRY(const auto reply,
            send_request(*u.client, service_request("POST", route, u.access_token, body), stop));
  if (!reply) return fail("Could not authorize multipart part");
  if (reply->head.status == 410) {
    lease_expired = true;
    return fail(std::string(LEASE_EXPIRED));
  }
  if (!reply->body_read) {
    return fail(
        service::status_message("Multipart part authorization was rejected", reply->head.status));
  }
  auto value = json_read::parse_strict(reply->body);
  if (!value) return fail("Multipart part authorization was invalid");
  const json empty = json::object();
  const json& grant = value->is_object() ? *value : empty;
  if (string_member(grant, "session_id") != u.server_session_id ||
      unsigned_member(grant, "part_number") != n) {
    return fail("Multipart part grant did not match the requested session");
  }
  auto address = string_member(grant, "upload_url");
  if (!address) return fail("Multipart part grant omitted its URL");
  QUARN_TRY(const url::Url checked, checked_storage_upload_url(*address));
  std::map<std::string, std::string> granted;
  if (auto it = grant.find("required_headers"); it != grant.end() && it->is_object()) {
    bool texts = true;
    for (const auto& [name, field] : it->items()) {
      if (!field.is_string()) {
        texts = false;
        break;
      }
      granted[name] = field.get<std::string>();
    }
    if (!texts) granted.clear();
  }
  QUARN_TRY(auto headers, checked_multipart_part_headers(granted, length));
  return PartGrant{checked.href(), std::move(headers)};
}

Status put_part(const MultipartUpload& u, PartGrant grant, std::string bytes,
                std::stop_token stop) {
  http::Request request{.method = "PUT",
                        .url = std::move(grant.url),
                        .headers = std::move(grant.headers),
                        .body = std::move(bytes)};
  auto reply = u.client->fetch(request, http::success_status, stop);
  if (!reply) {
    if (stop.stop_requested()) return cancelled();
    return fail("Direct multipart object upload failed");
  }
  if (!http::success_status(reply->head.status)) {
    return fail(
        service::status_message("Object storage rejected a multipart part", reply->head.status));
  }
  return ok();
}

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
  PartsAhead(PackageStream& stream, std::stop_token outer)
      : stream_(stream), link_(std::move(outer), [this] { source_.request_stop(); }) {}
  PartsAhead(const PartsAhead&) = delete;
  PartsAhead& operator=(const PartsAhead&) = delete;
  ~PartsAhead() {
    source_.request_stop();
    if (ahead_.valid()) ahead_.wait();
  }

  void start(std::uint64_t length, bool last) {
    ahead_ = std::async(std::launch::async, [this, length, last]() -> Result<std::string> {
      std::string part(length, '\0');
      QUARN_TRY_STATUS(stream_.read_exactly(part.data(), part.size(), source_.get_token()));
      if (last) QUARN_TRY_STATUS(stream_.expect_end(source_.get_token()));
      return part;
    });
  }

  Result<std::string> take() { return ahead_.get(); }

 private:
  PackageStream& stream_;
  std::stop_source source_;
  std::stop_callback<std::function<void()>> link_;
  std::future<Result<std::string>> ahead_;
};

// Steps from opening the package to completing the session; the caller settles the guard.
Status send_parts(AppHandle& app, const MultipartUpload& u, const Plan& plan,
                  const MultipartStatus& held, PackageStream& stream, bool& lease_expired,
                  std::stop_token stop) {
  digest::Sha256 sha;
  std::uint64_t offset = 0;
  std::uint64_t sent = 0;
  {
    PartsAhead parts(stream, stop);
    parts.start(std::min(plan.part_size, u.package_size), plan.part_count == 1);
    for (std::uint64_t n = 1; n <= plan.part_count; ++n) {
      QUARN_TRY_STATUS(check_cancelled(u));
      QUARN_TRY(std::string part, parts.take());
      const std::uint64_t length = part.size();
      sha.update(part);
      if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
        return fail("Package size overflow");
      }
      offset += length;
      if (n < plan.part_count) {
        parts.start(std::min(plan.part_size, u.package_size - offset), n + 1 == plan.part_count);
      }
      if (!held.uploaded_parts.contains(n)) {
        QUARN_TRY(auto grant, sign_part(u, n, length, lease_expired, stop));
        if (!u.limiter->wait_for_chunk(length, stop)) return cancelled();
        QUARN_TRY_STATUS(put_part(u, std::move(grant), std::move(part), stop));
      }
      sent = saturating_add(sent, length);
      emit_upload_progress(app, "Uploading", sent, u.package_size);
    }
  }
  if (auto finished = stream.task.wait(); !finished) return fail(finished.error());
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
  return part_count == package_size / part_size + (package_size % part_size != 0 ? 1 : 0);
}

Status upload_multipart(AppHandle& app, const MultipartUpload& u, std::stop_token stop) {
  if (!uuid::is_hyphenated(u.server_session_id)) return fail("Upload session ID was invalid");
  MultipartCleanupGuard guard(u.client, u.api_base, u.access_token, u.server_session_id);
  QUARN_TRY(const Plan plan, initiate(u, stop));
  // A run without a job leaves no row behind: nothing would ever move it out of "uploading".
  if (u.job_session_uuid && u.account_id) QUARN_TRY_STATUS(persist_plan(u, plan));
  QUARN_TRY(
      const MultipartStatus held,
      query_multipart_status(*u.client, u.api_base, u.access_token, u.server_session_id, stop));
  QUARN_TRY_STATUS(check_against_plan(held, plan, u.expected_sha256));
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
  stream.task.abort();
  // An expired or cancelled session can never be continued; anything else may be resumed.
  if (!lease_expired && !is_cancellation(sent.error())) guard.preserve();
  return sent;
}

Result<MultipartStatus> query_multipart_status(const http::Client& client, const url::Url& api_base,
                                               std::string_view access_token,
                                               std::string_view server_session_id,
                                               std::stop_token stop) {
  QUARN_TRY(const url::Url route,
            service_route(api_base,
                          "api/v1/storage/multipart/status/" + std::string(server_session_id) + "/",
                          "Invalid multipart status route"));
  QUARN_TRY(const auto reply,
            send_request(client, service_request("GET", route, access_token), stop));
  if (!reply) return fail("Could not query multipart status");
  if (reply->head.status == 410) return fail(std::string(LEASE_EXPIRED));
  if (!reply->body_read) {
    return fail(service::status_message("Multipart status query failed", reply->head.status));
  }
  auto value = json_read::parse_strict(reply->body);
  if (!value) return fail("Multipart status response was invalid");
  const json empty = json::object();
  const json& object = value->is_object() ? *value : empty;
  if (auto id = string_member(object, "session_id"); id && *id != server_session_id) {
    return fail("Multipart status returned session ID mismatch");
  }
  const auto state = string_member(object, "status");
  if (state == "cancelled") return cancelled(SESSION_CANCELLED);
  if (state == "expired") return fail(std::string(LEASE_EXPIRED));
  MultipartStatus status;
  auto completed = object.find("completed");
  status.completed =
      (completed != object.end() && completed->is_boolean() && completed->get<bool>()) ||
      state == "uploaded";
  status.part_size = unsigned_member(object, "part_size").value_or(0);
  status.part_count = unsigned_member(object, "part_count").value_or(0);
  status.sha256 = string_member(object, "sha256");
  if (auto parts = object.find("uploaded_parts"); parts != object.end() && parts->is_array()) {
    for (const auto& element : *parts) {
      if (!element.is_number_unsigned()) continue;
      const auto n = element.get<std::uint64_t>();
      if (status.part_count != 0 && (n == 0 || n > status.part_count)) {
        return fail("Multipart status reported invalid part number " + std::to_string(n) +
                    " outside bounds (1..=" + std::to_string(status.part_count) + ")");
      }
      status.uploaded_parts.insert(n);
    }
  }
  return status;
}

void cancel_multipart_session(const http::Client& client, const url::Url& api_base,
                              std::string_view access_token, std::string_view server_session_id,
                              std::stop_token stop) {
  auto route = service_route(api_base, "api/v1/storage/multipart/cancel/", "");
  if (!route) return;
  (void)send_request(
      client, service_request("POST", *route, access_token, session_body(server_session_id)), stop);
}

Status complete_multipart_with_retries(const http::Client& client, const url::Url& api_base,
                                       std::string_view access_token,
                                       std::string_view server_session_id, std::stop_token stop) {
  QUARN_TRY(const url::Url route, service_route(api_base, "api/v1/storage/multipart/complete/",
                                                "Invalid multipart completion route"));
  QUARN_TRY(const auto reply, send_request(client,
                                           service_request("POST", route, access_token,
                                                           session_body(server_session_id)),
                                           stop));
  std::string give_up;
  if (!reply) {
    give_up = "Multipart completion response was interrupted";
  } else if (http::success_status(reply->head.status)) {
    return ok();
  } else if (reply->head.status == 429 ||
             (reply->head.status >= 500 && reply->head.status <= 599)) {
    give_up = "Multipart completion returned HTTP " + std::to_string(reply->head.status);
  } else {
    return fail(service::status_message("Multipart completion was rejected", reply->head.status));
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (!runtime::sleep_for(250ms * attempt, stop)) return cancelled();
    auto status = query_multipart_status(client, api_base, access_token, server_session_id, stop);
    if (stop.stop_requested()) return cancelled();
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
  try {
    runtime::TaskPool::shared().spawn(
        [client = client_, base = api_base_, token = access_token_, id = server_session_id_] {
          cancel_multipart_session(*client, base, token, id);
        });
  } catch (...) {
    // No task can be started: the session is left for the service to expire.
  }
}

}  // namespace quarn::upload::multipart
