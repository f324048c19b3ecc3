/*
 * Converts upload records between JSON and C++ structs, and prepares the request settings and
 * status handling for calls to the service. Reading starts from text or an already parsed value,
 * passes through record_object, which brings both accepted shapes (object or positional array) to
 * one object, and ends in a field-by-field read that ignores unknown members. Writing goes through
 * a to_json overload, which fixes the order of the keys, and then to text added to the caller's
 * string. A step that fails while reading returns an error in the Result, and no state is kept
 * between calls.
 */
#include "quarn/upload/wire_records.hpp"

#include <array>
#include <span>

#include "quarn/upload/cancellation.hpp"

namespace quarn::upload {

// Bundles one request. say is taken by value, so the wording filled in below stays local to this
// call and the caller's copy is unchanged.
service::Call upload_call(const http::Limits& limits, const url::Url& base, std::string_view token,
                          std::string method, std::string route, service::Say say) {
  // Set unconditionally, so a stopped text passed in by the caller is replaced.
  say.stopped = JOB_CANCELLED;
  // A caller that gives only a transport message gets that same message for oversized and
  // unreadable answers; a text it did set is kept.
  if (say.too_large.empty()) say.too_large = say.transport;
  if (say.unreadable.empty()) say.unreadable = say.transport;
  return {.base = base,
          .route = std::move(route),
          .method = std::move(method),
          .token = std::string(token),
          .limits = limits,
          .say = say};
}

// Builds a hook that turns 429 and 500 to 599 into an unconfirmed error and returns nullopt for
// other statuses. With what = "Upload", 503 gives "Upload returned HTTP 503", while 404 gives
// nullopt.
service::StatusHook busy_service(std::string_view what) {
  // The name is copied into the closure because the hook can be called after the text behind the
  // string_view is gone.
  return [what = std::string(what)](int status) -> std::optional<Error> {
    if (status != 429 && (status < 500 || status > 599)) return std::nullopt;
    return Error(what + " returned HTTP " + std::to_string(status), ErrorKind::unconfirmed);
  };
}

namespace {

using json_read::field;
using json_read::ObjectReader;

using json_read::in_member;

// The record as an object: an object as it is, an array of the members' values by position
// with at least `required` of them, anything else refused under the record's name. An object is
// read where it lies; only an array's few values are copied, after the depth check, so nothing
// here recurses through a value of unbounded depth.
Result<const json*> record_object(const json& value, std::string_view record,
                                  std::span<const std::string_view> members, std::size_t required,
                                  json& positional) {
  QUARN_TRY_STATUS(json_read::check_depth(value));
  // The result points into value here and at positional in the array case, so both must outlive
  // the use of the pointer. That is why each reader declares positional as a local beside its
  // read.
  if (value.is_object()) return &value;
  if (!value.is_array()) {
    return fail("invalid type: " + json_read::type_name(value) + ", expected struct " +
                std::string(record));
  }
  // This check also keeps members[i] in range in the copy loop below.
  if (value.size() > members.size()) {
    return fail("invalid length " + std::to_string(value.size()) +
                ", expected fewer elements in array");
  }
  // required may be smaller than the member count, but the message states the full count: four
  // values for UploadMetadata give "invalid length 4, expected struct UploadMetadata with 6
  // elements".
  if (value.size() < required) {
    return fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                std::string(record) + " with " + std::to_string(members.size()) + " elements");
  }
  positional = json::object();
  // Position decides the name, so the order of each members list is part of the wire format. Names
  // beyond the end of a short array stay absent from the object.
  for (std::size_t i = 0; i < value.size(); ++i) positional[std::string(members[i])] = value[i];
  return &positional;
}

// Reads a map of strings for a record member. No value gives an empty map, and one entry that is
// not a string fails the whole read, with the error placed under both the member's key and the
// entry's key.
Result<std::map<std::string, std::string>> string_map(ObjectReader& r, std::string_view key) {
  std::map<std::string, std::string> out;
  const json* value = r.optional(key);
  if (value == nullptr) return out;
  if (!value->is_object()) {
    return fail(
        in_member(key, "invalid type: " + json_read::type_name(*value) + ", expected a map"));
  }
  for (auto it = value->begin(); it != value->end(); ++it) {
    auto text = json_read::as_string(it.value());
    if (!text) return fail(in_member(key, in_member(it.key(), text.error())));
    out.emplace(it.key(), std::move(*text));
  }
  return out;
}

// The parsed value lives only until this returns, so read must hand back a record that keeps no
// pointer or view into it.
template <typename Record, typename Read>
Result<Record> parse_with(std::string_view text, Read read) {
  QUARN_TRY(const auto value, json_read::parse_strict(text));
  return read(value);
}

template <typename Record>
void append(std::string& out, const Record& record) {
  out += to_json_text(to_json(record));
}

}  // namespace

// The threshold itself counts as multipart: a file of exactly MULTIPART_THRESHOLD bytes sets the
// flag, one byte less does not.
RequestSession request_session(std::string sha256, std::uint64_t file_size,
                               std::string content_type) {
  return RequestSession{std::move(sha256), file_size, std::move(content_type),
                        file_size >= MULTIPART_THRESHOLD};
}

Result<UploadSession> read_upload_session(const json& value) {
  // An array must hold all six values, since required equals the member count. These names must
  // also match the field keys below, or a positional value would be ignored as unknown.
  static constexpr std::array<std::string_view, 6> members = {
      "session_id", "upload_mode", "upload_url", "method", "required_headers", "max_size_bytes"};
  json positional;
  QUARN_TRY(const json* object,
            record_object(value, "UploadSession", members, members.size(), positional));
  using S = UploadSession;
  return json_read::read_record<S>(
      *object, json_read::Unknown::ignore, field("session_id", &S::session_id),
      field("upload_mode", &S::upload_mode), field("upload_url", &S::upload_url),
      field("method", &S::method), field("required_headers", &S::required_headers, string_map),
      field("max_size_bytes", &S::max_size_bytes));
}

Result<UploadStatus> read_upload_status(const json& value) {
  static constexpr std::array<std::string_view, 2> members = {"status", "sha256"};
  json positional;
  QUARN_TRY(const json* object,
            record_object(value, "UploadStatus", members, members.size(), positional));
  using S = UploadStatus;
  return json_read::read_record<S>(*object, json_read::Unknown::ignore, field("status", &S::status),
                                   field("sha256", &S::sha256));
}

Result<UploadMetadata> read_upload_metadata(const json& value) {
  // contentType has to stay last, because a short array can only lose members from its end.
  static constexpr std::array<std::string_view, 6> members = {"title",   "artist", "creator",
                                                              "version", "tags",   "contentType"};
  // The content kind is the one member an array may leave out.
  json positional;
  QUARN_TRY(const json* object, record_object(value, "UploadMetadata", members, 5, positional));
  using M = UploadMetadata;
  return json_read::read_record<M>(*object, json_read::Unknown::ignore, field("title", &M::title),
                                   field("artist", &M::artist), field("creator", &M::creator),
                                   field("version", &M::version), field("tags", &M::tags),
                                   field("contentType", &M::contentType));
}

Result<ShareCollectionRequest> read_share_collection_request(const json& value) {
  // A positional request needs all five values, the one for pin included.
  static constexpr std::array<std::string_view, 5> members = {"title", "items", "isPublic", "pin",
                                                              "expiresInDays"};
  json positional;
  QUARN_TRY(const json* object,
            record_object(value, "ShareCollectionRequest", members, members.size(), positional));
  using S = ShareCollectionRequest;
  return json_read::read_record<S>(*object, json_read::Unknown::ignore, field("title", &S::title),
                                   field("items", &S::items), field("isPublic", &S::isPublic),
                                   field("pin", &S::pin),
                                   field("expiresInDays", &S::expiresInDays));
}

Result<UploadStatus> parse_upload_status(std::string_view text) {
  return parse_with<UploadStatus>(text, read_upload_status);
}
Result<UploadMetadata> parse_upload_metadata(std::string_view text) {
  return parse_with<UploadMetadata>(text, read_upload_metadata);
}

ordered_json to_json(const RequestSession& record) {
  ordered_json out = ordered_json::object();
  out["sha256"] = record.sha256;
  out["file_size"] = record.file_size;
  out["content_type"] = record.content_type;
  out["multipart"] = record.multipart;
  return out;
}

ordered_json to_json(const FinalizeUpload& record) {
  ordered_json out = ordered_json::object();
  out["session_id"] = record.session_id;
  out["title"] = record.title;
  out["artist"] = record.artist;
  out["creator"] = record.creator;
  out["version"] = record.version;
  out["tags"] = record.tags;
  return out;
}

ordered_json to_json(const UploadMetadata& record) {
  ordered_json out = ordered_json::object();
  out["title"] = record.title;
  out["artist"] = record.artist;
  out["creator"] = record.creator;
  out["version"] = record.version;
  out["tags"] = record.tags;
  // Left out rather than null, so a stored record reads back the same.
  if (record.contentType) out["contentType"] = *record.contentType;
  return out;
}

ordered_json to_json(const ShareCollectionRequest& record) {
  ordered_json out = ordered_json::object();
  out["title"] = record.title;
  out["items"] = record.items;
  out["isPublic"] = record.isPublic;
  // Unlike contentType in UploadMetadata, an unset pin is written as null, so the key is present
  // in every request.
  out["pin"] = record.pin ? ordered_json(*record.pin) : ordered_json(nullptr);
  out["expiresInDays"] = record.expiresInDays;
  return out;
}

ordered_json to_json(const UploadProgress& record) {
  ordered_json out = ordered_json::object();
  out["stage"] = record.stage;
  out["bytesTransferred"] = record.bytesTransferred;
  out["totalBytes"] = record.totalBytes;
  return out;
}

// Text is added at the end of out and nothing already there is cleared. The overloads share one
// template, and the record's type picks the matching to_json.
void append_json(std::string& out, const RequestSession& record) {
  append(out, record);
}
void append_json(std::string& out, const FinalizeUpload& record) {
  append(out, record);
}
void append_json(std::string& out, const UploadMetadata& record) {
  append(out, record);
}
void append_json(std::string& out, const ShareCollectionRequest& record) {
  append(out, record);
}
void append_json(std::string& out, const UploadProgress& record) {
  append(out, record);
}

}  // namespace quarn::upload
