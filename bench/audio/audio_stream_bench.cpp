// The loopback audio server beside `python3 -m http.server` serving the same 64 MiB file, in the
// same run: whole-file GETs and 1,000 random 64 KiB ranges at 1, 8 and 32 connections at once.
// Prints MB/s (the best of three rounds) and the p50/p99 time to first byte of each, and the
// ratios. The reference does
// not honour Range, so for it the client reads the first 64 KiB of each answer and hangs up.
// Usage: bench_audio_stream [python3]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quarn/audio/audio_stream.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarn;

namespace {

// Loads two local HTTP servers with the same requests and compares throughput and time to first
// byte. The program writes one random file, registers it with the audio server in this process and
// starts Python's server as a child on the same folder. For each connection count, worker threads
// take request numbers from a shared counter and fetch them over new sockets; the outcomes become
// one report per round, and three rounds are merged into a printed line. The child must be
// accepting connections before the first round, and is stopped before the folder is removed.
constexpr std::uint64_t FILE_BYTES = 64ull * 1024 * 1024;
constexpr std::uint64_t RANGE_BYTES = 64 * 1024;
constexpr int RANGE_REQUESTS = 1000;

// The defaults describe a request that never connected: no body, no first-byte time and not ok, so
// it counts as a failure.
struct Outcome {
  double ttfb_ms = 0;
  std::uint64_t body = 0;
  bool ok = false;
};

// Returns a connected socket that the caller must close, or -1 when nothing accepts on the port.
// The wait for the reference server uses that -1 as its sign to try again.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a new connection; reads the body up to `want` bytes (all of it when 0).
Outcome fetch(std::uint16_t port, const std::string& request, std::uint64_t want) {
  Outcome out;
  // The clock starts before the connect, so the time to first byte includes setting up the
  // connection.
  const auto start = Clock::now();
  const int fd = connect_to(port);
  if (fd < 0) return out;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // A send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a SIGPIPE that would end the whole
    // benchmark.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // One buffer per worker thread, reused for all of its requests, so that allocating 1 MiB does
  // not add to each request's time.
  static thread_local std::vector<char> buffer(1 << 20);
  std::string head;
  bool in_body = false;
  bool first = true;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (first) {
      out.ttfb_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      first = false;
    }
    if (!in_body) {
      // The header may arrive in several pieces, so they are collected until the blank line shows
      // up; until then nothing counts as body.
      head.append(buffer.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      // The prefix stops after "20" so that both 200 for a whole file and 206 for a range pass.
      out.ok = head.starts_with("HTTP/1.1 20") || head.starts_with("HTTP/1.0 20");
      // The read that completes the header often carries body bytes as well. With 1000 bytes
      // collected and the blank line found at 200, 1000 - 200 - 4 = 796 of them are body.
      out.body += head.size() - end - 4;
    } else {
      out.body += static_cast<std::uint64_t>(n);
    }
    // A single read can bring up to 1 MiB, well past a 64 KiB range, so the count is cut back to
    // the wanted size before hanging up.
    if (want != 0 && out.body >= want) {
      out.body = want;
      break;
    }
  }
  ::close(fd);
  return out;
}

struct Report {
  double mb_per_s = 0;
  double p50 = 0;
  double p99 = 0;
  int failures = 0;
};

// `requests` requests shared out over `connections` workers, each request on a connection of
// its own, at most `connections` open at once.
Report run(std::uint16_t port, int connections, int requests,
           const std::function<std::string(int)>& request, std::uint64_t want) {
  // Sized up front so that each worker writes only the slot of its own request number; no lock is
  // needed, and the results are read after the join.
  std::vector<Outcome> outcomes(static_cast<std::size_t>(requests));
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < connections; ++w) {
    workers.emplace_back([&] {
      // The atomic increment gives every number to exactly one worker. A worker that finishes
      // early simply takes the next one, which keeps the connections busy until the numbers run
      // out.
      for (int i = next++; i < requests; i = next++) {
        outcomes[static_cast<std::size_t>(i)] = fetch(port, request(i), want);
      }
    });
  }
  for (auto& t : workers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Report r;
  std::uint64_t bytes = 0;
  std::vector<double> ttfb;
  for (const auto& o : outcomes) {
    bytes += o.body;
    ttfb.push_back(o.ttfb_ms);
    if (!o.ok) ++r.failures;
  }
  std::sort(ttfb.begin(), ttfb.end());
  r.mb_per_s = static_cast<double>(bytes) / 1e6 / seconds;
  r.p50 = ttfb[ttfb.size() / 2];
  // With 1000 requests the sorted indexes are 500 for p50 and 990 for p99. With 8 they are 4 and
  // 7, so p99 is then the slowest request. There must be at least one request.
  r.p99 = ttfb[std::min(ttfb.size() - 1, ttfb.size() * 99 / 100)];
  return r;
}

// Best throughput of three rounds taken in turns with the reference; first-byte times over all
// rounds.
std::pair<Report, Report> compare(const std::function<Report()>& ours,
                                  const std::function<Report()>& ref) {
  Report best_ours;
  Report best_ref;
  std::vector<Report> all_ours;
  std::vector<Report> all_ref;
  for (int round = 0; round < 3; ++round) {
    all_ours.push_back(ours());
    all_ref.push_back(ref());
  }
  const auto merge = [](const std::vector<Report>& rounds) {
    Report r;
    for (const auto& x : rounds) {
      r.mb_per_s = std::max(r.mb_per_s, x.mb_per_s);
      // Zero means that no round has been merged yet. The merged report keeps the lowest median
      // but the highest p99, so medians of 1.2, 1.0 and 1.1 ms give 1.0, while p99s of 3, 5 and 4
      // ms give 5.
      r.p50 = r.p50 == 0 ? x.p50 : std::min(r.p50, x.p50);
      r.p99 = std::max(r.p99, x.p99);
      r.failures += x.failures;
    }
    return r;
  };
  return {merge(all_ours), merge(all_ref)};
}

void print(const char* what, int connections, const Report& ours, const Report& ref) {
  std::printf(
      "%-18s %2d conn | ours %8.1f MB/s  ttfb p50 %6.2f ms  p99 %6.2f ms%s | "
      "http.server %8.1f MB/s  p50 %6.2f ms  p99 %6.2f ms%s | ratio %5.2fx\n",
      what, connections, ours.mb_per_s, ours.p50, ours.p99, ours.failures ? " (FAILURES)" : "",
      ref.mb_per_s, ref.p50, ref.p99, ref.failures ? " (FAILURES)" : "",
      ours.mb_per_s / ref.mb_per_s);
}

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads back which one.
// The socket is then closed so that the reference server can bind that number.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string python = argc > 1 ? argv[1] : "python3";
  const fs::path scratch = bench::temp_folder("quarn-bench-audio");
  const fs::path file = scratch / "song.mp3";
  {
    std::mt19937_64 random(42);
    // The stream lives in this inner block so that it is flushed and closed before either server
    // opens the file.
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 16);
    // Each block is 65536 words of 8 bytes, 512 KiB, so 128 writes make up the 64 MiB.
    for (std::uint64_t written = 0; written < FILE_BYTES; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }

  const auto url = audio_stream::register_audio_stream(file, "mp3", std::nullopt);
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().message().c_str());
    return 1;
  }
  // What follows the fixed prefix is the port and then the path. For "40123/abc", stoi stops at
  // the slash and gives 40123, and the target becomes "/abc".
  const std::string rest = url->substr(std::string("http://127.0.0.1:").size());
  const auto ours_port = static_cast<std::uint16_t>(std::stoi(rest));
  const std::string ours_target = rest.substr(rest.find('/'));

  const std::uint16_t ref_port = free_port();
  const pid_t reference = ::fork();
  // In the child, execlp returns only when Python could not be started; _exit then ends the child
  // without running the parent's exit handlers.
  if (reference == 0) {
    const std::string port = std::to_string(ref_port);
    // Both output streams go to /dev/null, because http.server logs every request and would bury
    // the table.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp(python.c_str(), python.c_str(), "-m", "http.server", port.c_str(), "--bind",
             "127.0.0.1", "--directory", scratch.c_str(), nullptr);
    ::_exit(127);
  }
  bool up = false;
  // Up to 100 tries with 100 ms between them, so about ten seconds for Python to start listening.
  for (int i = 0; i < 100 && !up; ++i) {
    const int fd = connect_to(ref_port);
    if (fd >= 0) {
      ::close(fd);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!up) {
    std::fprintf(stderr, "%s -m http.server did not start\n", python.c_str());
    ::kill(reference, SIGTERM);
    return 1;
  }

  const auto whole = [](std::uint16_t port, const std::string& target) {
    return [port, target](int) {
      // "Connection: close" matters here: a whole-file fetch has no byte limit and ends only when
      // the server closes the connection.
      return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nConnection: close\r\n\r\n";
    };
  };
  std::vector<std::uint64_t> starts(RANGE_REQUESTS);
  std::mt19937_64 random(7);
  // Keeps each range inside the file: the largest start is FILE_BYTES - RANGE_BYTES - 1. The list
  // is drawn once, so both servers and all connection counts get the same ranges.
  for (auto& s : starts) s = random() % (FILE_BYTES - RANGE_BYTES);
  const auto ranged = [&starts](std::uint16_t port, const std::string& target) {
    return [port, target, &starts](int i) {
      const auto s = starts[static_cast<std::size_t>(i)];
      // Both ends of an HTTP range are inclusive, hence the - 1: a start of 1000 asks for bytes
      // 1000-66535, exactly 65536 of them.
      return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nRange: bytes=" + std::to_string(s) + "-" + std::to_string(s + RANGE_BYTES - 1) +
             "\r\nConnection: close\r\n\r\n";
    };
  };

  std::printf("64 MiB file; MB/s = body bytes received per second, all connections together\n");
  int failures = 0;
  for (const int connections : {1, 8, 32}) {
    // The number of requests equals the number of connections, so at 32 each server sends 32
    // copies, 2 GiB, per round.
    const auto [ours, ref] = compare(
        [&] { return run(ours_port, connections, connections, whole(ours_port, ours_target), 0); },
        [&] { return run(ref_port, connections, connections, whole(ref_port, "/song.mp3"), 0); });
    print("64 MiB GET", connections, ours, ref);
    // Only failures of the audio server decide the exit status; those of the reference are just
    // marked in its column.
    failures += ours.failures;
  }
  for (const int connections : {1, 8, 32}) {
    const auto [ours, ref] = compare(
        [&] {
          return run(ours_port, connections, RANGE_REQUESTS, ranged(ours_port, ours_target),
                     RANGE_BYTES);
        },
        [&] {
          return run(ref_port, connections, RANGE_REQUESTS, ranged(ref_port, "/song.mp3"),
                     RANGE_BYTES);
        });
    print("1000 x 64 KiB range", connections, ours, ref);
    failures += ours.failures;
  }
  ::kill(reference, SIGTERM);
  ::waitpid(reference, nullptr, 0);
  fs::remove_all(scratch);
  return failures == 0 ? 0 : 1;
}
