/*
 * Listens on a free loopback port and serves one TLS connection at a time from its own thread,
 * feeding each client an endless response head byte by byte. The constructor publishes its own CA
 * file and redirects the storage host to the port; the destructor stops the thread and points the
 * client back at the share service. That service is held by reference and must outlive this
 * object. The counters and the stop flag are atomics because the test thread reads or sets them
 * while the server thread runs.
 */
#include "dripping_storage.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "quarn/common/http.hpp"
#include "share_service.hpp"
#include "test_certificate.hpp"

namespace quarn::fake {

namespace fs = std::filesystem;

DrippingStorage::DrippingStorage(const ShareService& service, std::chrono::milliseconds every)
    : service_(service), every_(every) {
  // The certificate must name the storage host, since clients connect under that name although
  // they reach 127.0.0.1.
  certificate_ = std::make_unique<TestCertificate>(
      std::vector<std::string>{ShareService::storage_host(), "localhost"});
  ca_file_ = (service.ca_file().parent_path() / "dripping-ca.pem").string();
  {
    // The inner scope closes the file, so the PEM is on disk before the client is told to load it.
    std::ofstream out(ca_file_, std::ios::binary);
    out << certificate_->pem;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is left at zero, so the system picks a free one and getsockname reads
  // it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the dripping storage could not listen");
  }
  const int port = ntohs(address.sin_port);
#ifdef QUARN_TEST_BUILD
  http::testing::reset();
  http::testing::set_ca_file(ca_file_);
  http::testing::map_host(ShareService::storage_host(), 443, "127.0.0.1", port);
#endif
  // Started last: serve uses the listener and the certificate, which must both be ready.
  thread_ = std::thread([this] { serve(); });
}

DrippingStorage::~DrippingStorage() {
  // The thread is joined before the listener closes, so serve never polls a closed descriptor.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
#ifdef QUARN_TEST_BUILD
  http::testing::reset();
  http::testing::set_ca_file(service_.ca_file().string());
  http::testing::map_host(ShareService::storage_host(), 443, "127.0.0.1", service_.storage_port());
#endif
  std::error_code ignored;
  fs::remove(ca_file_, ignored);
}

void DrippingStorage::serve() {
  // A write to a client that has gone fails with EPIPE instead of ending the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stopping_) {
    pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
    // The 20 ms limit lets the loop notice stopping_ even when no client connects.
    if (::poll(&ready, 1, 20) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    drip(connection);
    ::close(connection);
  }
}

void DrippingStorage::drip(int connection) {
  // A client that stops talking must not hold the server for ever.
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                            SSL_CTX_free);
  if (!context || SSL_CTX_use_certificate(context.get(), certificate_->cert) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), certificate_->key) != 1) {
    return;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
  if (!tls || SSL_set_fd(tls.get(), connection) != 1 || SSL_accept(tls.get()) != 1) return;
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const int got = SSL_read(tls.get(), buffer, sizeof buffer);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  std::string head = "HTTP/1.1 200 OK\r\n";
  // The status line is 17 bytes, so with 10 ms between bytes it takes at least 170 ms. The blank
  // line that would end the head is never sent; only stopping or a failed write ends the loop.
  for (std::uint64_t line = 0; !stopping_; ++line) {
    for (const char c : head) {
      if (stopping_) return;
      if (SSL_write(tls.get(), &c, 1) != 1) return;
      ++sent_;
      std::this_thread::sleep_for(every_);
    }
    head = "X-Drip-" + std::to_string(line) + ": slow\r\n";
  }
}

}  // namespace quarn::fake
