// A raw loopback HTTP client for the audio server tests: exact request bytes in, exact reply
// bytes out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

namespace quarn::test {

// A connected socket, closed on destruction.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Whether the server has sent something (or closed).
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes (or 20 s pass).
  std::string read_all() {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Takes up to max_bytes of what has already arrived, without waiting.
  std::size_t take_ready(std::size_t max_bytes) {
    std::size_t taken = 0;
    char buffer[16384];
    while (taken < max_bytes) {
      const ssize_t n =
          ::recv(fd_, buffer, std::min(sizeof buffer, max_bytes - taken), MSG_DONTWAIT);
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
    }
    return taken;
  }
  // Whether the server has closed: what it already sent is read, and then the end comes
  // without the server sending more (within a few seconds).
  bool ends_without_more() {
    char buffer[65536];
    std::size_t read = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      read += static_cast<std::size_t>(n);
      // More than the buffers between the two ends hold: the server is still sending.
      if (read > 64u * 1024 * 1024) return false;
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

inline std::string roundtrip(std::uint16_t port, std::string_view request) {
  Client client(port);
  if (!client.connected() || !client.send(request)) return "<no connection>";
  return client.read_all();
}

struct StreamAddress {
  std::uint16_t port = 0;
  std::string id;
  std::string token;
};

// Takes "http://127.0.0.1:{port}/audio/{id}?token={token}" apart.
inline StreamAddress parse_address(const std::string& url) {
  static const std::regex shape(
      R"(http://127\.0\.0\.1:(\d+)/audio/(stream_\d+_[0-9a-f]{32})\?token=([0-9a-f]{32}))");
  std::smatch m;
  if (!std::regex_match(url, m, shape)) return {};
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2], m[3]};
}

inline std::string get_request(const StreamAddress& a, std::string_view extra_headers = "",
                               std::string_view method = "GET") {
  return std::string(method) + " /audio/" + a.id + "?token=" + a.token +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port) + "\r\n" +
         std::string(extra_headers) + "\r\n";
}

// The status line of a reply.
inline std::string status_of(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

inline std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace quarn::test
