// A fake share service on loopback: the storage, share, catalog and sign-in routes over plain
// HTTP, and object storage over HTTPS with a certificate made when it starts. Every route can
// be steered per test, and every request is logged. Runs inside a test program (ShareService)
// or on its own (the share_service program).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn::fake {

// Reads every reply's body, whatever its status.
inline bool any_status(int /*status*/) {
  return true;
}

// Route keys for steering and for reading the log: the method, a space and the path pattern.
namespace routes {
inline constexpr const char* REQUEST_UPLOAD = "POST /api/v1/storage/request-upload/";
inline constexpr const char* FINALIZE_UPLOAD = "POST /api/v1/storage/finalize-upload/";
inline constexpr const char* UPLOAD_SESSION = "GET /api/v1/storage/upload-sessions/{id}/";
inline constexpr const char* MULTIPART_INITIATE = "POST /api/v1/storage/multipart/initiate/";
inline constexpr const char* MULTIPART_STATUS = "GET /api/v1/storage/multipart/status/{id}/";
inline constexpr const char* MULTIPART_SIGN_PART = "POST /api/v1/storage/multipart/sign-part/";
inline constexpr const char* MULTIPART_COMPLETE = "POST /api/v1/storage/multipart/complete/";
inline constexpr const char* MULTIPART_CANCEL = "POST /api/v1/storage/multipart/cancel/";
inline constexpr const char* CREATE_SHARE = "POST /api/v1/storage/collections/create/";
inline constexpr const char* MY_SHARES = "GET /api/v1/storage/collections/mine/";
inline constexpr const char* REVOKE_SHARE = "POST /api/v1/storage/collections/revoke/{code}/";
inline constexpr const char* RESOLVE_SHARE = "POST /api/v1/storage/collections/resolve/{code}/";
inline constexpr const char* SHARE_DOWNLOADS = "POST /api/v1/storage/collections/downloads/{code}/";
inline constexpr const char* CATALOG_ITEMS = "GET /api/v1/catalog/items/";
inline constexpr const char* CATALOG_ITEM = "GET /api/v1/catalog/items/{sha256}/";
inline constexpr const char* CATALOG_COMMENTS = "GET /api/v1/catalog/items/{sha256}/comments/";
inline constexpr const char* CATALOG_COMMENT_CREATE =
    "POST /api/v1/catalog/items/{sha256}/comments/";
inline constexpr const char* CATALOG_FAVORITE = "POST /api/v1/catalog/items/{sha256}/favorite/";
inline constexpr const char* CATALOG_PUBLISH = "POST /api/v1/catalog/items/{sha256}/publish/";
inline constexpr const char* CATALOG_BATCH_DOWNLOAD = "POST /api/v1/catalog/items/batch-download/";
inline constexpr const char* CATALOG_COLLECTIONS = "GET /api/v1/catalog/collections/";
inline constexpr const char* CATALOG_COLLECTION_CREATE = "POST /api/v1/catalog/collections/";
inline constexpr const char* CATALOG_COLLECTION = "GET /api/v1/catalog/collections/{id}/";
inline constexpr const char* CATALOG_COLLECTION_ITEMS =
    "POST /api/v1/catalog/collections/{id}/items/";
inline constexpr const char* CATALOG_COLLECTION_DOWNLOAD =
    "POST /api/v1/catalog/collections/{id}/download/";
inline constexpr const char* AUTH_REQUEST_OTP = "POST /api/v1/auth/request-otp/";
inline constexpr const char* AUTH_VERIFY_OTP = "POST /api/v1/auth/verify-otp/";
inline constexpr const char* AUTH_LINK_ACCOUNT = "POST /api/v1/auth/link-account/";
inline constexpr const char* AUTH_REFRESH = "POST /api/v1/auth/refresh/";
inline constexpr const char* AUTH_LOGOUT = "POST /api/v1/auth/logout/";
inline constexpr const char* AUTH_PROFILE = "GET /api/v1/auth/profile/";
// Object storage (the HTTPS server).
inline constexpr const char* STORAGE_PUT = "PUT /o/{key}";
inline constexpr const char* STORAGE_GET = "GET /o/{key}";
}  // namespace routes

enum class BodyFault {
  none,
  truncated,     // the full length is declared, the last byte never comes, the connection closes
  extra_byte,    // one byte more than the route's body (declared consistently)
  flipped_byte,  // one byte of the body changed (same length)
};

// How one route answers instead of (or on top of) its own behaviour.
struct Steer {
  std::optional<int> status{};        // the reply's status (the route's body stays)
  std::optional<std::string> body{};  // the whole reply body, sent as is
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool stall = false;                  // never answer (until the client gives up)
  bool stall_body = false;             // send the head and half the body, then nothing
  BodyFault fault = BodyFault::none;
  std::optional<std::string> location{};           // a Location header, for redirect statuses
  std::optional<std::uint64_t> declared_length{};  // a Content-Length that differs from the body
  bool no_length = false;                          // chunked, without Content-Length
  std::optional<std::string> sha256{};  // the digest the route reports, instead of the true one
  std::optional<std::size_t> pad_to{};  // spaces after the JSON body up to this many bytes
  std::vector<std::pair<std::string, std::string>> headers{};  // extra reply headers
  // The body (its full length declared) sent `trickle_bytes` at a time, one piece every
  // `trickle_every`, the first one after the head.
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_every{0};
  // With a trickle: no piece after the first until the test sets it, so that a client can be
  // seen mid-body however slow the machine.
  std::shared_ptr<std::atomic<bool>> after_first_piece{};
  int times = 0;  // 0: every request from now on; n: the next n
};

struct LoggedRequest {
  std::string server{};  // "api" or "storage"
  std::string route{};   // the route key, or "" for a path no route serves
  std::string method{};
  std::string path{};
  std::string query{};   // raw, without "?"
  std::string target{};  // the request target as sent, before any decoding
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct Difficulty {
  std::string path{};
  std::string version{};
  std::optional<std::string> md5{};
};

// Content the service holds: an archive with its listing data.
struct Content {
  std::string bytes{};
  std::string content_type = "beatmap";  // "beatmap" or "skin"
  std::string title{};
  std::string artist{};
  std::string creator{};
  std::vector<Difficulty> difficulties{};
  bool published = false;  // listed in the catalog
};

struct Share {
  std::string code{};  // 32 hexadecimal digits
  std::string title{};
  std::vector<std::string> items{};  // content digests
  bool is_public = false;
  std::optional<std::string> pin{};
  std::string created_at{};
  std::string expires_at{};
  std::optional<std::string> revoked_at{};
  std::string owner{};  // access token of the creator
};

class ShareService {
 public:
  struct Options {
    int port = 0;                      // 0: any free port
    int storage_port = 0;              // 0: any free port
    std::filesystem::path seed{};      // a folder of .osz/.osk files (and shares.json), optional
    std::filesystem::path work_dir{};  // where the CA file goes; a temporary folder when empty
    std::uint64_t part_size = 5'242'880;
  };

  // Starts both servers; throws std::runtime_error when they cannot start. In a test build of
  // the program the client's test seam is pointed at the storage server (see connect_to()).
  explicit ShareService(Options options);
  ShareService() : ShareService(Options{}) {}
  ~ShareService();
  ShareService(const ShareService&) = delete;
  ShareService& operator=(const ShareService&) = delete;

  int port() const;
  int storage_port() const;
  // "http://127.0.0.1:{port}", the base address a test hands to commands.
  std::string base_url() const;
  // The object-storage host that grants name, under the provider's domain.
  static std::string storage_host();
  // "https://{storage host}/o/{key}".
  static std::string storage_url(const std::string& key);
  // The PEM file of the certificate the storage server presents.
  std::filesystem::path ca_file() const;
  // "{storage host}:443:127.0.0.1:{storage port}", for QUARN_TEST_CONNECT_TO.
  std::string connect_to() const;

  // Steering: a route answers with the steers queued for it, oldest first.
  void steer(const std::string& route, Steer steer);
  // How long the storage server waits for the next bytes of a request before it gives up on
  // it (5 s unless set); for connections made from now on.
  void set_storage_read_timeout(std::chrono::seconds timeout);
  void clear_steering();

  std::vector<LoggedRequest> log() const;
  std::vector<LoggedRequest> log_for(const std::string& route) const;
  void clear_log();

  // Accounts: a token the routes accept. With none added, any "Token {non-empty}" is accepted.
  void accept_token(const std::string& token);

  // State for tests.
  std::string add_content(Content content);  // returns its SHA-256
  std::optional<Content> content(const std::string& sha256) const;
  std::string add_share(Share share);  // returns its code (a new one when empty)
  std::optional<Share> share(const std::string& code) const;
  std::optional<std::string> object(const std::string& key) const;
  void put_object(const std::string& key, std::string bytes);
  // The download address of held content, as grants carry it.
  static std::string download_url(const std::string& sha256);

  // The log as JSON, as the standalone program's GET /_fake/log gives it.
  nlohmann::json log_json() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::fake
