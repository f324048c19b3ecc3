/*
 * Runs an HTTPS server on loopback that reads request bodies, discards them and answers 200. The
 * constructor prepares the certificate and the listening socket before it starts the thread, which
 * then serves one connection at a time while others wait in the backlog. The destructor sets
 * stopping_, which the accept loop checks between connections, and joins the thread before closing
 * the socket it polls.
 */
#include "tls_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quarn/common/text.hpp"
#include "test_certificate.hpp"

namespace quarn::bench {

struct TlsSink::Tls {
  explicit Tls(const std::string& host) : certificate({host}) {}
  // Runs before the certificate member is destroyed, and accepts the null left when no context was
  // made.
  ~Tls() { SSL_CTX_free(ctx); }
  fake::TestCertificate certificate;
  SSL_CTX* ctx = nullptr;
};

namespace {

// The Content-Length of a request head, or 0 when it has none.
std::uint64_t content_length(std::string_view head) {
  std::uint64_t length = 0;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    const std::size_t colon = line.find(':');
    // Passes over the request line when it has no colon, and the blank line that ends the head.
    if (colon == std::string_view::npos) continue;
    if (text::ascii_iequals(text::trim(line.substr(0, colon)), "Content-Length")) {
      length = std::stoull(std::string(text::trim(line.substr(colon + 1))));
    }
  }
  return length;
}

bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

TlsSink::TlsSink(const std::string& host, const std::filesystem::path& ca_file)
    : host_(host), tls_(std::make_unique<Tls>(host)) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx, tls_->certificate.cert) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, tls_->certificate.key) != 1) {
    throw std::runtime_error("the sink could not set up TLS");
  }
  // The temporary stream closes here, so a client can load the certificate as soon as the
  // constructor returns.
  std::ofstream(ca_file, std::ios::binary) << tls_->certificate.pem;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still zero, so the kernel picks a free one; getsockname then reads back which.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("the sink could not listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the context and the socket set up above.
  thread_ = std::thread([this] { serve(); });
}

TlsSink::~TlsSink() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string TlsSink::connect_to() const {
  // The form curl's --connect-to takes: requests for host_ on port 443 go to the sink's port
  // instead, while the host name still matches the certificate.
  return host_ + ":443:127.0.0.1:" + std::to_string(port_);
}

void TlsSink::serve() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long an idle loop takes to notice stopping_.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

// One connection: every request on it is read, its body thrown away, and answered.
void TlsSink::answer(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::vector<char> buffer(1 << 16);
    std::string head;
    for (;;) {
      std::size_t end = std::string::npos;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        head.append(buffer.data(), static_cast<std::size_t>(n));
      }
      // No full head arrived before the read failed or the client closed, which is also how a
      // kept-alive connection ends.
      if (end == std::string::npos) break;
      const std::string_view request(head.data(), end + 4);
      const std::uint64_t length = content_length(request);
      // A client that sends this header may hold its body back until the interim reply arrives.
      if (text::ascii_lower(request).find("expect: 100-continue") != std::string::npos &&
          !write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
      // Body bytes that came with the head count towards the length.
      const std::uint64_t early = std::min<std::uint64_t>(length, head.size() - request.size());
      // With a 300-byte head, a 1000-byte body and 700 bytes read so far, early is 400 and 600
      // remain.
      std::uint64_t left = length - early;
      // Bytes past this body stay in head as the start of the next request. The request view
      // points into head, so it must not be used after this.
      head.erase(0, request.size() + early);
      while (left > 0) {
        const int n = SSL_read(ssl, buffer.data(),
                               static_cast<int>(std::min<std::uint64_t>(left, buffer.size())));
        if (n <= 0) break;
        left -= static_cast<std::uint64_t>(n);
      }
      if (left > 0 || !write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // OpenSSL's error queue belongs to the thread, so leftovers would otherwise carry over to the
  // next connection.
  ERR_clear_error();
}

}  // namespace quarn::bench
