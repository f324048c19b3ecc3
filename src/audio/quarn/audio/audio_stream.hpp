// The loopback audio server: registered audio copies served over plain HTTP on 127.0.0.1, one
// request per connection, each stream behind a random token. Started by the first
// registration (or the first serving of the page) and kept for the life of the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quarn/common/result.hpp"

namespace quarn::audio_stream {

// Bounds on what one connection may send and how many may be open, so that no local process
// can make the server hold unbounded memory or threads.
inline constexpr std::size_t MAX_REQUEST_LINE = 8 * 1024;
inline constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_HEADER_LINES = 64;
inline constexpr int HEAD_DEADLINE_MS = 5000;
inline constexpr int WRITE_TIMEOUT_S = 30;
inline constexpr std::size_t MAX_CONNECTIONS = 32;
inline constexpr std::uint64_t MAX_STREAM_BYTES = 64ull * 1024 * 1024;

// The server's port, starting it on the first call; a start that failed is tried again at the
// next call.
[[nodiscard]] Result<std::uint16_t> ensure_audio_stream_server();

// Runs `listener` with the port once the server has started, on the thread that started it
// (never when it was running already). One listener; a later one replaces it.
void when_started(std::function<void(std::uint16_t port)> listener);

// "http://127.0.0.1:{port}/audio/{stream id}?token={token}". The hint is an extension such as
// "mp3" that picks the content type.
[[nodiscard]] Result<std::string> register_audio_stream(
    const std::filesystem::path& path, const std::optional<std::string>& extension_hint,
    std::optional<std::int64_t> installation_id);

// Later requests for the removed streams get 404; a transfer under way goes on.
void deregister_all_streams();
void deregister_installation_streams(std::int64_t installation_id);
void deregister_path_stream(const std::filesystem::path& path);

#ifdef QUARN_TEST_BUILD
namespace testing {
// Connections holding a slot, once no displaced or proved one holds one any more (until then
// none).
std::optional<std::size_t> settled_connections();
}  // namespace testing
#endif

}  // namespace quarn::audio_stream
