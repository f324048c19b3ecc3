// download_item fetching a large beatmap set from the fake object storage over loopback HTTPS
// (download, hash, verify, validate, publish) beside `curl -s -o` of the same address, alone
// and followed by `sha256sum` and `unzip -tq`, in alternating rounds (medians), with the disk
// flushes (fsync and fdatasync) one download issues; then how long a cancelled download takes
// to answer, on a stalled link and on a full-speed one. The fake runs in a child process, so
// the peak memory printed is the client's alone. Usage: bench_download_item [MiB] [rounds]
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/json.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/verified_download.hpp"
#include "quarn/library/database.hpp"
#include "raw_zip.hpp"
#include "share_service.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using namespace std::chrono_literals;

namespace {
// A running total that is not reset: main reads it before and after a download and takes the
// difference. Atomic because a download may run on another thread, as in cancel_latency.
std::atomic<long> flushes{0};
}  // namespace

// Every flush of this process, the database engine's included, goes through these.
extern "C" int fsync(int fd) {
  flushes.fetch_add(1);
  // Goes straight to the kernel, since a call to fsync here would come back to this function
  // without end. A failure still returns -1 with errno set, as callers of the library function
  // expect, and is counted too.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  flushes.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using bench::load_average;
using bench::median;

double seconds(const std::function<void()>& body) {
  return bench::measure(body).wall_seconds;
}

// Builds a beatmap archive from one small difficulty and `mib` MiB of pseudo-random audio. The
// fixed seed gives the same audio bytes for the same size in each run.
std::string large_set(std::uint64_t mib) {
  std::string audio(mib * 1024 * 1024, '\0');
  std::mt19937_64 random(42);
  // Fills eight bytes at a time; a whole number of MiB is a multiple of eight, so no tail stays
  // zero. For 200 MiB that is 209,715,200 bytes in 26,214,400 words.
  for (std::size_t i = 0; i + 8 <= audio.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(audio.data() + i, &word, 8);
  }
  test::RawEntry sound = test::file_entry("audio.mp3", std::move(audio));
  sound.method = zip::METHOD_STORED;
  return test::build_zip(
      {test::file_entry("Hard.osu", "osu file format v14\n[Metadata]\nVersion:Hard\n"), sound});
}

// Forgets the peak resident set so far, so the next reading is the peak of what follows.
// The fake share service in a forked child holding one item. Asked over a pipe to stall the
// next object download; ends when the pipe closes.
class FakeChild {
 public:
  // Returns once the child has reported its certificate file and address, and puts both in the
  // environment of this process for the client. Construct it before the first download.
  FakeChild(const fs::path& work, std::string bytes, const std::string& title) {
    int ready[2];
    int orders[2];
    if (::pipe(ready) != 0 || ::pipe(orders) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(orders[1]);
      // The child has already closed the pipe ends it does not use. Had it kept the write end of
      // `orders`, its own copy would hold that pipe open and the loop in serve would not see it
      // end.
      serve(work, std::move(bytes), title, ready[1], orders[0]);
      // Skips the exit handlers, static destructors and buffered output that the fork copied from
      // the parent.
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(orders[0]);
    ready_ = ready[0];
    orders_ = orders[1];
    // With exceptions off, a child that died early gives an empty line, which parses to a
    // discarded value and not an object, so it ends in the message below.
    const json started = json::parse(read_line(ready_), nullptr, false);
    if (!started.is_object()) die("the fake share service did not start");
    ca_file = started.at("ca_file").get<std::string>();
    connect_to = started.at("connect_to").get<std::string>();
    ::setenv("QUARN_TEST_CA_FILE", ca_file.c_str(), 1);
    ::setenv("QUARN_TEST_CONNECT_TO", connect_to.c_str(), 1);
  }
  // The order matters: closing `orders_` makes the child's read return 0, which ends serve, and
  // waitpid then collects the child. Waiting first would block for good, as the child would still
  // be waiting for an order.
  ~FakeChild() {
    ::close(orders_);
    ::close(ready_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakeChild(const FakeChild&) = delete;
  FakeChild& operator=(const FakeChild&) = delete;

  // Blocks until the child answers, so the stall is in place before the caller starts the download
  // meant to meet it.
  void stall_next_download() {
    if (::write(orders_, "s", 1) != 1 || read_line(ready_) != "ok") die("steer");
  }

  std::string ca_file;
  std::string connect_to;

 private:
  [[noreturn]] static void die(const char* what) {
    std::perror(what);
    std::exit(1);
  }

  // Reads byte by byte so that nothing after the newline is taken from the pipe and lost to the
  // next call. A closed pipe or a read error ends the line early, and the result may be empty.
  static std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  static void write_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write");
  }

  static void serve(const fs::path& work, std::string bytes, const std::string& title, int ready,
                    int orders) {
    fake::ShareService service({.work_dir = work / "fake"});
    (void)service.add_content({.bytes = std::move(bytes), .title = title});
    // Sent after the item is added, so the parent does not ask for an object that is not there
    // yet. JSON escapes newlines inside strings, which keeps the message on one line for
    // read_line.
    write_line(
        ready,
        json{{"ca_file", service.ca_file().string()}, {"connect_to", service.connect_to()}}.dump());
    char order = 0;
    while (::read(orders, &order, 1) == 1) {
      service.steer(fake::routes::STORAGE_GET, {.stall_body = true, .times = 1});
      write_line(ready, "ok");
    }
  }

  pid_t pid_ = -1;
  int ready_ = -1;
  int orders_ = -1;
};

// Says why a step failed and ends the run.
[[noreturn]] void give_up(const char* what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
  std::exit(1);
}

struct CancelTimes {
  double answer;  // seconds from the cancellation of the running row to the download's answer
  double write;   // of which the cancellation's own write of the row
};

CancelTimes cancel_latency(const share_download::ShareItemGrant& grant, const fs::path& folder,
                           std::chrono::milliseconds after) {
  auto opened = queue::QueueManager::create(queue::default_db_path());
  if (!opened) give_up("transfer history", opened.error());
  const queue::QueueManager queue = std::move(*opened);
  // The async policy is needed: a deferred task would not start before get(), and the loop below
  // would wait for a row that does not come. The captured references stay valid because get() is
  // called before the return.
  auto running = std::async(std::launch::async, [&] {
    return share_download::download_item(grant, folder.string(), std::nullopt);
  });
  std::int64_t id = 0;
  while (id == 0) {
    const auto rows = queue.list_tasks();
    if (!rows) give_up("transfer history", rows.error());
    for (const auto& row : *rows)
      if (row.status == "Downloading") id = row.id;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(after);
  // Both times count from here, so `answer` includes `write`: a write of 0.02 s and an answer 0.08
  // s later give {0.10, 0.02}.
  const auto asked = std::chrono::steady_clock::now();
  if (const auto cancelled = queue.cancel_download(id); !cancelled) {
    give_up("cancel", cancelled.error());
  }
  const double write =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  const auto outcome = running.get();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  if (outcome) {
    std::printf("  (the download finished before the cancel)\n");
  } else if (!outcome.error().is(ErrorKind::cancelled)) {
    std::printf("  (the download failed otherwise: %s)\n", outcome.error().message().c_str());
  }
  return {took, write};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path work = bench::temp_folder("quarn-bench-download");
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  std::string bytes = large_set(mib);
  // Hash and size are taken before `bytes` is moved into the FakeChild constructor, which leaves
  // it without its contents.
  const std::string sha = digest::sha256_hex(bytes);
  const share_download::ShareItemGrant grant{.sha256 = sha,
                                             .content_type = "beatmap",
                                             .file_size = bytes.size(),
                                             .title = "Large",
                                             .difficulties = {},
                                             .download_url = fake::ShareService::download_url(sha)};
  // The parent's copy of the archive dies with the constructor's parameter, so it is gone before
  // the first peak reading.
  FakeChild service(work, std::move(bytes), grant.title);
  // Decimal megabytes, while the argument counts MiB: 200 MiB of audio prints as about 209.7 MB.
  const double mb = static_cast<double>(grant.file_size) / 1e6;
  const std::string url = fake::ShareService::download_url(sha);
  const fs::path ours_dir = work / "ours";
  const fs::path curl_file = work / "curl" / "large.osz";
  fs::create_directories(ours_dir);
  fs::create_directories(curl_file.parent_path());

  const std::string curl_only = "curl -s --cacert " + bench::shell_quote(service.ca_file) +
                                " --connect-to " + bench::shell_quote(service.connect_to) + " -o " +
                                bench::shell_quote(curl_file.string()) + " " +
                                bench::shell_quote(url);
  const std::string curl_checked =
      curl_only + " && sha256sum " + bench::shell_quote(curl_file.string()) +
      " > /dev/null && unzip -tq " + bench::shell_quote(curl_file.string()) + " > /dev/null";
  std::vector<double> ours;
  std::vector<double> plain;
  std::vector<double> checked;
  long flushes_per_download = 0;
  double ours_peak = 0;
  for (int round = 0; round < rounds; ++round) {
    // Done outside the timed part. Each round starts with an empty folder, so the download has no
    // earlier result to find there.
    for (const auto& item : fs::directory_iterator(ours_dir)) fs::remove(item.path());
    bench::reset_peak_rss();
    const long flushes_before = flushes.load();
    ours.push_back(seconds([&] {
      const auto outcome = share_download::download_item(grant, ours_dir.string(), std::nullopt);
      if (!outcome) give_up("download_item", outcome.error());
    }));
    flushes_per_download = flushes.load() - flushes_before;
    ours_peak = std::max(ours_peak, bench::image_peak_rss_mib());
    plain.push_back(seconds([&] { bench::run_or_die(curl_only); }));
    checked.push_back(seconds([&] { bench::run_or_die(curl_checked); }));
  }
  const double ours_s = median(ours);
  const double plain_s = median(plain);
  const double checked_s = median(checked);
  std::printf(
      "download of %.1f MB over loopback HTTPS, medians of %d alternating rounds, load %.1f\n", mb,
      rounds, load_average());
  std::printf("  download_item             %8.3f s  %8.1f MB/s  peak %.1f MiB  %ld flushes\n",
              ours_s, mb / ours_s, ours_peak, flushes_per_download);
  std::printf("  curl -o                   %8.3f s  %8.1f MB/s\n", plain_s, mb / plain_s);
  std::printf(
      "  curl+sha256sum+unzip -tq  %8.3f s  %8.1f MB/s  peak %.1f MiB (largest of the three)\n",
      checked_s, mb / checked_s, bench::children_peak_rss_mib());
  std::printf("  ratio %.2fx of curl -o (target at most 1.1x), %.2fx of curl+sha256sum+unzip -tq\n",
              ours_s / plain_s, ours_s / checked_s);

  for (const auto& item : fs::directory_iterator(ours_dir)) fs::remove(item.path());
  // The stall is spent by the first cancel run, so the second meets a normal link; swapping the
  // two calls would swap what they measure.
  service.stall_next_download();
  const CancelTimes stalled = cancel_latency(grant, ours_dir, 200ms);
  const CancelTimes flowing = cancel_latency(grant, ours_dir, 30ms);
  std::printf("cancel latency (target under 0.5 s)\n");
  std::printf("  stalled link   %.3f s (the cancel's own write %.3f s)\n", stalled.answer,
              stalled.write);
  std::printf("  full speed     %.3f s (the cancel's own write %.3f s)\n", flowing.answer,
              flowing.write);
  fs::remove_all(work);
  return 0;
}
