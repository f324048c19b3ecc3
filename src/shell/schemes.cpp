/*
 * Answers the requests of the page and asset schemes. register_on ties both to this object through
 * a raw pointer, and WebKit then calls serve_page or serve_asset for each request. serve_page
 * unpacks an embedded file in memory and adds the content policy to HTML; serve_asset streams a
 * file from disk once the calling view, the path and the allow-set agree. Both end in
 * finish_with_stream, which builds the response, unless a page request fails and is finished with
 * an error.
 */
#include "schemes.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gobject_ref.hpp"
#include "quarn/audio/audio_stream.hpp"
#include "quarn/common/text.hpp"
#include "quarn/shell/assets.hpp"
#include "quarn/shell/bridge.hpp"
#include "web_view.hpp"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* PAGE_SCHEME = "quarn";
constexpr const char* ASSET_SCHEME = "asset";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding that keeps the bytes as they are: a file name is bytes.
std::string percent_decode_bytes(std::string_view text) {
  // A malformed escape or an encoded zero byte gives NULL and so an empty string, which
  // serve_asset refuses because an empty path is not absolute.
  const GRef<gchar> decoded(g_uri_unescape_string(std::string(text).c_str(), nullptr));
  return decoded ? std::string(decoded.get()) : std::string();
}

// A status of 0 leaves the response's own.
void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
                        int status, const std::string& content_type, const Headers& headers) {
  const auto response = adopt(webkit_uri_scheme_response_new(stream, size));
  if (status != 0) {
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  }
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response.get(), h);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string body, int status,
                       const std::string& content_type, const Headers& headers) {
  const gsize size = body.size();
  // WebKit may read the stream after this function has returned, so the bytes get a heap copy that
  // GBytes owns and frees. An empty body gives a NULL copy, which GBytes accepts at size 0.
  const auto bytes = adopt(g_bytes_new_take(g_memdup2(body.data(), size), size));
  const auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  finish_with_stream(request, stream.get(), static_cast<gint64>(size), status, content_type,
                     headers);
}

// Ends the request as a failed load with no HTTP response, unlike the asset scheme, whose refusals
// are 403 responses.
void finish_not_found(WebKitURISchemeRequest* request) {
  const auto error = adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

std::string asset_type(const std::string& extension) {
  std::string ext = text::ascii_lower(extension);
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".ogg") return "audio/ogg";
  if (ext == ".wav") return "audio/wav";
  // The file is not read to find its type: the constant "x" stands in for its content, so the
  // extension has to decide.
  return content_type_for(ext, "x");
}

}  // namespace

void SchemeHandlers::register_on(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, PAGE_SCHEME,
      +[](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<const SchemeHandlers*>(self)->serve_page(request);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context, ASSET_SCHEME,
      +[](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<const SchemeHandlers*>(self)->serve_asset(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_secure(security, ASSET_SCHEME);
  // The page's origin differs from the asset origin, so its fetches there are cross-origin. This
  // lets them through to the CORS check, which the header set in serve_asset then satisfies.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ASSET_SCHEME);
}

void SchemeHandlers::serve_page(WebKitURISchemeRequest* request) const {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_page(uri)) return finish_not_found(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto key = find_asset_key(config_.assets, raw_path == nullptr ? "" : raw_path);
  if (!key) return finish_not_found(request);
  const EmbeddedAsset* asset = nullptr;
  // Relies on find_asset_key returning a key of this same table, so that `asset` is set before it
  // is used below.
  for (const auto& a : config_.assets) {
    if (a.key == *key) asset = &a;
  }
  auto body = decode_brotli(asset->brotli);
  if (!body) return finish_not_found(request);
  Headers headers;
  // Tests the key found, not the path asked for: a path without ".html" can be answered from an
  // HTML entry and must still carry the policy.
  if (key->ends_with(".html")) {
    // The page may play audio from the loopback server's port alone, so the server listens
    // before the page is served.
    const auto audio_port = audio_stream::ensure_audio_stream_server();
    // The next registration tries the start again, and the page is then loaded anew.
    if (!audio_port) served_without_audio_ = true;
    headers.emplace_back(
        "Content-Security-Policy",
        served_policy(config_, audio_port ? std::optional(*audio_port) : std::nullopt));
  }
  const std::string type = content_type_for(raw_path == nullptr ? "" : raw_path, *body);
  finish_with_bytes(request, std::move(*body), 200, type, headers);
}

void SchemeHandlers::serve_asset(WebKitURISchemeRequest* request) const {
  // Sent with refusals too; without it the page would see a bare network error instead of the 403.
  const Headers cors = {{"Access-Control-Allow-Origin", std::string(PAGE_ORIGIN)}};
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(ASSET_ORIGIN) + "/";
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!uri.starts_with(prefix) || view == nullptr || !is_own_page(view_uri(view))) {
    return finish_with_bytes(request, "", 403, "text/plain", cors);
  }
  std::string_view encoded = uri.substr(prefix.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  const fs::path path = percent_decode_bytes(encoded);
  struct stat st {};
  // The order matters: the allow-set is asked before stat, so the disk is not touched for a path
  // outside it. A forbidden, a missing and a non-regular file all get the same empty 403.
  if (!path.is_absolute() || !assets_.is_allowed(path) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return finish_with_bytes(request, "", 403, "text/plain", cors);
  }
  const auto file = adopt(g_file_new_for_path(path.c_str()));
  const auto stream = adopt(g_file_read(file.get(), nullptr, nullptr));
  if (!stream) return finish_with_bytes(request, "", 403, "text/plain", cors);
  finish_with_stream(request, G_INPUT_STREAM(stream.get()), static_cast<gint64>(st.st_size), 0,
                     asset_type(path.extension().string()), cors);
}

}  // namespace quarn::shell
