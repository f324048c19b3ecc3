// The rate limiter's achieved rate against the set limit, for several limits, chunk sizes and
// numbers of concurrent transfers sharing one limiter, and the cost of the unlimited path.
// Exits with 1 when any point falls below 0.95 of its limit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "quarn/library/transfer_limits.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quarn::transfer_limits::RateLimiter;

constexpr auto RUN_TIME = std::chrono::milliseconds(1000);
constexpr double FLOOR = 0.95;

// Bytes released per second of wall time, measured from the limiter's creation to the last
// release, over `users` threads that each move `chunk`-byte chunks as fast as allowed.
double achieved_rate(std::uint64_t limit, std::uint64_t chunk, int users) {
  auto limiter = RateLimiter::create(limit).value();
  const auto start = Clock::now();
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<Clock::rep> last_release{0};
  {
    std::vector<std::jthread> threads;
    for (int u = 0; u < users; ++u) {
      threads.emplace_back([&] {
        while (Clock::now() - start < RUN_TIME) {
          limiter->wait_for_chunk(chunk);
          const auto released = (Clock::now() - start).count();
          bytes += chunk;
          auto seen = last_release.load();
          while (seen < released && !last_release.compare_exchange_weak(seen, released)) {
          }
        }
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(Clock::duration(last_release.load())).count();
  return static_cast<double>(bytes.load()) / seconds;
}

double unlimited_ns_per_chunk() {
  auto limiter = RateLimiter::create(std::nullopt).value();
  constexpr int CALLS = 50'000'000;
  const auto start = Clock::now();
  for (int i = 0; i < CALLS; ++i) limiter->wait_for_chunk(65536);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / CALLS;
}

}  // namespace

int main() {
  const std::uint64_t limits[] = {1'000'000, 10'000'000, 100'000'000};
  const std::uint64_t chunks[] = {4096, 16384, 65536};
  const int user_counts[] = {1, 2, 4};
  double worst = 1e9;
  std::printf("%10s %9s %6s %16s\n", "limit MB/s", "chunk KiB", "users", "achieved/limit");
  for (const auto limit : limits) {
    for (const auto chunk : chunks) {
      for (const int users : user_counts) {
        const double ratio = achieved_rate(limit, chunk, users) / static_cast<double>(limit);
        worst = std::min(worst, ratio);
        std::printf("%10llu %9llu %6d %16.4f%s\n",
                    static_cast<unsigned long long>(limit / 1'000'000),
                    static_cast<unsigned long long>(chunk / 1024), users, ratio,
                    ratio < FLOOR ? "  below 0.95" : "");
        std::fflush(stdout);
      }
    }
  }
  std::printf("worst achieved/limit: %.4f\n", worst);
  std::printf("unlimited path: %.2f ns per chunk\n", unlimited_ns_per_chunk());
  return worst < FLOOR ? 1 : 0;
}
