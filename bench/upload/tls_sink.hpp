// A plain HTTPS sink on loopback: it reads each request's head, discards as many body bytes as
// its Content-Length declares and answers 200 with an empty body. It shows how fast a TLS
// receiver can take an upload on this machine, as the yardstick for the fake storage.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace quarn::bench {

class TlsSink {
 public:
  // Presents a fresh certificate for `host`, whose PEM is written to `ca_file`.
  TlsSink(const std::string& host, const std::filesystem::path& ca_file);
  ~TlsSink();
  TlsSink(const TlsSink&) = delete;
  TlsSink& operator=(const TlsSink&) = delete;

  int port() const { return port_; }
  // "{host}:443:127.0.0.1:{port}", for curl --connect-to.
  std::string connect_to() const;

 private:
  struct Tls;
  void serve();
  void answer(int fd);

  std::string host_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quarn::bench
