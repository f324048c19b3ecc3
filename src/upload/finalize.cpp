/*
 * Asks the share service to finalize an upload and works out whether it did, even when the answer
 * is lost. A definite answer or refusal settles the matter at once; an unconfirmed one leads to a
 * few polls of the session's status. Both routes to success go through the same check of the
 * content hash, and a separate comparison lets the caller hold that hash against the package it
 * sent.
 */
#include "quarn/upload/finalize.hpp"

#include <chrono>

#include "quarn/common/digest.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/common/service_call.hpp"
#include "quarn/common/text.hpp"
#include "quarn/upload/cancellation.hpp"

namespace quarn::upload {
namespace {

using namespace std::chrono_literals;

constexpr int POLLS = 3;

}  // namespace

ordered_json to_json(const Completion& completion) {
  ordered_json out = ordered_json::object();
  out["session_status"] = "finalized";
  out["sha256"] = completion.sha256;
  return out;
}

// Finds the hash, checks its form and lowers its case, so later users see one spelling.
Result<Completion> normalized_completion(const json& value, int status) {
  if (!http::success_status(status))
    return fail(service::status_message("Upload finalization failed", status));
  const json* digest = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("sha256"); it != value.end() && it->is_string()) {
      // A string at the top level wins; the nested "object" is looked at when the top level has no
      // string hash.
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
    // The record is wrapped as a reply with status 200 so that its hash gets the same treatment as
    // a direct answer.
    return normalized_completion(json{{"sha256", record.sha256}}, 200);
  }
  return fail("Upload session is not finalized yet");
}

Result<Completion> finalize_with_retries(const http::Client& client, const url::Url& base,
                                         std::string_view access_token, std::string_view session_id,
                                         const UploadMetadata& metadata, std::stop_token stop) {
  service::Call finalize =
      upload_call(client.limits(), base, access_token, "POST", "api/v1/storage/finalize-upload/",
                  {.transport = "Upload finalization response was interrupted",
                   .status_prefix = "Upload finalization failed",
                   .decoding = "Finalization response was invalid"});
  finalize.body.emplace();
  append_json(*finalize.body,
              FinalizeUpload{std::string(session_id), metadata.title, metadata.artist,
                             metadata.creator, metadata.version, metadata.tags});
  finalize.on_refused = busy_service("Upload finalization");
  finalize.unanswered = ErrorKind::unconfirmed;
  // A status poll's own failures only leave the state unconfirmed.
  const service::Call poll =
      upload_call(client.limits(), base, access_token, "GET",
                  "api/v1/storage/upload-sessions/" + std::string(session_id) + "/", {});
  // Checked before the finalize request goes out, so a session id that makes no valid route fails
  // with nothing sent.
  if (!url::join(base, poll.route)) return fail(std::string(poll.say.route));

  auto answer = service::exchange(finalize, stop);
  if (answer) {
    auto value = json_read::parse_strict(*answer);
    if (!value) return fail(std::string(finalize.say.decoding));
    return normalized_completion(*value, 200);
  }
  // Polling is for errors that leave the outcome open; other errors are returned as they are.
  if (!service::unconfirmed(answer.error())) return fail(std::move(answer).error());
  const std::string noted = answer.error().message();

  for (int attempt = 0; attempt < POLLS; ++attempt) {
    auto polled = service::exchange(poll, stop);
    if (!polled && is_cancellation(polled.error())) return fail(std::move(polled).error());
    if (polled) {
      // A poll that fails without being cancelled, or whose reply does not parse, just uses up one
      // attempt.
      if (auto record = parse_upload_status(*polled)) {
        if (record->status == "failed" || record->status == "expired") {
          return fail("Upload session is " + record->status);
        }
        if (record->status == "finalized") return finalized_status_result(*record);
      }
    }
    // The pauses grow, 250 ms after the first poll and 500 ms after the second, with none after
    // the last. A sleep cut short by the stop token ends the call as cancelled.
    if (attempt + 1 < POLLS && !runtime::sleep_for(250ms * (attempt + 1), stop)) {
      return cancelled();
    }
  }
  return fail(noted + "; session state is still unconfirmed; retry later");
}

Status matching_service_digest(std::string_view service_sha256, std::string_view package_sha256) {
  // Hex digits may differ in case and still name the same hash, hence the comparison without case.
  if (!text::ascii_iequals(service_sha256, package_sha256)) {
    return fail("The share service reported a different content hash than the package sent");
  }
  return ok();
}

}  // namespace quarn::upload
