// A storage host on loopback HTTPS that answers every request with a reply head sent one byte
// at a time, a header line after another, never ending it. While it lives the client's test
// seam sends the storage host's connections to it; afterwards back to the fake share service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace quarn::fake {

class ShareService;
struct TestCertificate;

class DrippingStorage {
 public:
  DrippingStorage(const ShareService& service, std::chrono::milliseconds every);
  ~DrippingStorage();
  DrippingStorage(const DrippingStorage&) = delete;
  DrippingStorage& operator=(const DrippingStorage&) = delete;

  // Head bytes sent so far, over every connection.
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void serve();
  void drip(int connection);

  const ShareService& service_;
  const std::chrono::milliseconds every_;
  std::unique_ptr<TestCertificate> certificate_;
  std::string ca_file_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace quarn::fake
