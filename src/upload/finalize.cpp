#include "quarn/upload/finalize.hpp"

#include <chrono>

#include "quarn/common/digest.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/common/text.hpp"
#include "quarn/upload/cancellation.hpp"
#include "quarn/upload/service_calls.hpp"

namespace quarn::upload {
namespace {

using namespace std::chrono_literals;

constexpr int POLLS = 3;

bool transient(int status) {
  return status == 429 || (status >= 500 && status <= 599);
}

enum class Poll { inconclusive, done };

}  // namespace

ordered_json to_json(const Completion& completion) {
  ordered_json out = ordered_json::object();
  out["session_status"] = "finalized";
  out["sha256"] = completion.sha256;
  return out;
}

Result<Completion> normalized_completion(const json& value, int status) {
  if (!http::success_status(status))
    return fail(service::status_message("Upload finalization failed", status));
  const json* digest = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("sha256"); it != value.end() && it->is_string()) {
      digest = &*it;
    } else if (auto object = value.find("object"); object != value.end() && object->is_object()) {
      if (auto nested = object->find("sha256"); nested != object->end() && nested->is_string()) {
        digest = &*nested;
      }
    }
  }
  if (digest == nullptr) return fail("Finalization response omitted its content hash");
  const auto& text = digest->get_ref<const std::string&>();
  if (!digest::is_sha256_hex(text))
    return fail("Finalization response did not contain a valid content hash");
  return Completion{text::ascii_lower(text)};
}

Result<Completion> finalized_status_result(const UploadStatus& record) {
  if (record.status == "finalized" && digest::is_sha256_hex(record.sha256)) {
    return normalized_completion(json{{"sha256", record.sha256}}, 200);
  }
  return fail("Upload session is not finalized yet");
}

Result<Completion> finalize_with_retries(const http::Client& client, const url::Url& base,
                                         std::string_view access_token, std::string_view session_id,
                                         const UploadMetadata& metadata, std::stop_token stop) {
  QUARN_TRY(const url::Url finalize_route,
            service_route(base, "api/v1/storage/finalize-upload/", "Invalid API route"));
  QUARN_TRY(const url::Url status_route,
            service_route(base, "api/v1/storage/upload-sessions/" + std::string(session_id) + "/",
                          "Invalid API route"));
  std::string body;
  append_json(body, FinalizeUpload{std::string(session_id), metadata.title, metadata.artist,
                                   metadata.creator, metadata.version, metadata.tags});
  QUARN_TRY(
      const auto answer,
      send_request(client, service_request("POST", finalize_route, access_token, body), stop));
  std::string noted;
  if (!answer) {
    noted = "Upload finalization response was interrupted";
  } else if (answer->body_read) {
    auto value = json_read::parse_strict(answer->body);
    if (!value) return fail("Finalization response was invalid");
    return normalized_completion(*value, answer->head.status);
  } else if (transient(answer->head.status)) {
    noted = "Upload finalization returned HTTP " + std::to_string(answer->head.status);
  } else {
    return fail(service::status_message("Upload finalization failed", answer->head.status));
  }

  for (int attempt = 0; attempt < POLLS; ++attempt) {
    QUARN_TRY(const auto poll,
              send_request(client, service_request("GET", status_route, access_token), stop));
    if (poll && poll->body_read) {
      if (auto record = parse_upload_status(poll->body)) {
        if (record->status == "failed" || record->status == "expired") {
          return fail("Upload session is " + record->status);
        }
        if (record->status == "finalized") return finalized_status_result(*record);
      }
    }
    if (attempt + 1 < POLLS && !runtime::sleep_for(250ms * (attempt + 1), stop)) {
      return cancelled();
    }
  }
  return fail(noted + "; session state is still unconfirmed; retry later");
}

Status matching_service_digest(std::string_view service_sha256, std::string_view package_sha256) {
  if (!text::ascii_iequals(service_sha256, package_sha256)) {
    return fail("The share service reported a different content hash than the package sent");
  }
  return ok();
}

}  // namespace quarn::upload
