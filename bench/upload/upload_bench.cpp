// Uploading a generated beatmap set folder (mostly audio and images) to the fake object storage
// over loopback HTTPS, beside `zip -6 -r -q -X` of the same folder plus `curl -T` of that zip to
// the same storage. Our flows package the folder twice (once to hash it, once to send it). The
// single object is held to two zip runs and one curl, the parts to the stricter one zip and one
// curl. A single object must stay below 64 MiB, so that flow is measured on a 60 MiB set and the
// parts on a 200 MiB one. The same zip also goes to a plain TLS sink of our own, to show how
// close the fake's receiving comes to what loopback HTTPS can take. The fake runs as its own
// process, started afresh for every run, so our peak memory is the client's alone.
// Usage: bench_upload [runs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/upload/stable_upload.hpp"
#include "tls_sink.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using bench::median;

namespace {

// Counts the progress events instead of sending them anywhere, and notes when the first byte
// was reported sent, which ends the hash pass.
class QuietApp : public AppHandle {
 public:
  void emit(std::string_view, const ordered_json& payload) override {
    ++events;
    if (!sending && payload.value("stage", "") == "Uploading") {
      sending = std::chrono::steady_clock::now();
    }
  }
  void allow_asset(const fs::path&) override {}
  void forbid_asset(const fs::path&) override {}
  bool is_asset_allowed(const fs::path&) const override { return false; }
  std::size_t events = 0;
  std::optional<std::chrono::steady_clock::time_point> sending;
};

// One upload of ours: its whole time and the part of it before sending began.
struct Ours {
  double seconds = 0;
  double hashing = 0;
  double cpu_seconds = 0;  // user and system time of this process over the upload
};

// The fake share service as a child process, for the length of one run.
class FakeService {
 public:
  explicit FakeService(const fs::path& work_dir) {
    fs::create_directories(work_dir);
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(QUARN_SHARE_SERVICE, QUARN_SHARE_SERVICE, "--work-dir", work_dir.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const json ready = json::parse(line, nullptr, false);
    if (!ready.is_object()) die("the fake share service did not start");
    base_url = ready.at("base_url").get<std::string>();
    ca_file = ready.at("ca_file").get<std::string>();
    connect_to = ready.at("connect_to").get<std::string>();
    // Our client finds the storage host and trusts its certificate through these.
    ::setenv("QUARN_TEST_CA_FILE", ca_file.c_str(), 1);
    ::setenv("QUARN_TEST_CONNECT_TO", connect_to.c_str(), 1);
  }
  ~FakeService() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  [[noreturn]] static void die(const char* what) {
    std::perror(what);
    std::exit(1);
  }

  std::string base_url;
  std::string ca_file;
  std::string connect_to;

 private:
  pid_t pid_ = -1;
};

// The storage host part of "host:443:127.0.0.1:port".
std::string storage_host(const std::string& connect_to) {
  return connect_to.substr(0, connect_to.find(':'));
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t bytes = 0;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) bytes += item.file_size();
  }
  return bytes;
}

// The curl command that PUTs `file` as object `key` through `connect_to`, trusting `ca_file`.
std::string curl_put(const fs::path& file, const std::string& key, const std::string& connect_to,
                     const std::string& ca_file, const std::string& sha256) {
  // The storage checks the digest it was promised; a grant carries it.
  const std::string checksum = digest::base64(digest::hex_decode(sha256).value());
  const std::string url = "https://" + storage_host(connect_to) + "/o/" + key;
  return "curl -sS -f -o /dev/null -T " + bench::shell_quote(file.string()) + " " +
         bench::shell_quote(url) + " --cacert " + bench::shell_quote(ca_file) + " --connect-to " +
         bench::shell_quote(connect_to) +
         " -H 'Content-Type: application/octet-stream' -H 'Expect:' -H " +
         bench::shell_quote("x-amz-checksum-sha256: " + checksum);
}

// Our whole upload of `folder`: the grant, the package passes, the PUTs and the finalisation.
Ours upload_ours(const fs::path& folder, const fs::path& scratch, std::size_t& events) {
  FakeService service(scratch / "fake");
  QuietApp app;
  const upload::UploadInputs in{.api_base = service.base_url,
                                .access_token = "bench-token",
                                .source = folder,
                                .kind = "beatmap",
                                .difficulties = {},
                                .metadata = {"Title", "Artist", "Mapper", "Hard", "", "beatmap"},
                                .job_account_id = std::string("bench"),
                                .job_session_uuid = std::nullopt};
  Result<ordered_json> reply = ordered_json();
  const auto start = std::chrono::steady_clock::now();
  const bench::Measurement took =
      bench::measure([&] { reply = upload::upload_stable_content_with_job(app, in); });
  if (!reply || !app.sending) {
    std::fprintf(stderr, "upload of %s failed: %s\n", folder.c_str(),
                 reply ? "nothing was sent" : reply.error().message().c_str());
    std::exit(1);
  }
  events = app.events;
  return {took.wall_seconds, std::chrono::duration<double>(*app.sending - start).count(),
          took.cpu_seconds};
}

double zip_folder(const fs::path& folder, const fs::path& zip_out) {
  return bench::best_seconds(1, [&] {
    fs::remove(zip_out);
    bench::run_or_die("cd " + bench::shell_quote(folder.string()) + " && zip -6 -r -q -X " +
                      bench::shell_quote(zip_out.string()) + " .");
  });
}

// curl -T of `file` to a fresh fake storage, as a plain object.
double curl_to_fake(const fs::path& file, const fs::path& scratch, const std::string& sha256) {
  FakeService service(scratch / "fake");
  const std::string put = curl_put(file, "reference", service.connect_to, service.ca_file, sha256);
  return bench::best_seconds(1, [&] { bench::run_or_die(put); });
}

double curl_to_sink(const fs::path& file, const fs::path& scratch, const std::string& sha256) {
  const std::string host = "bucket.sink.invalid";
  const fs::path ca = scratch / "sink-ca.pem";
  bench::TlsSink sink(host, ca);
  const std::string put = curl_put(file, "reference", sink.connect_to(), ca.string(), sha256);
  return bench::best_seconds(1, [&] { bench::run_or_die(put); });
}

// A parallel deflate of the same folder, for how many cores this machine gives one right now:
// its wall time and the cores it used on average.
std::pair<double, double> pigz_folder(const fs::path& folder) {
  const bench::Measurement took = bench::measure(
      [&] {
        bench::run_or_die("cd " + bench::shell_quote(folder.string()) +
                          " && tar cf - . | pigz -6 > /dev/null");
      },
      bench::Who::children);
  return {took.wall_seconds, took.cpu_seconds / took.wall_seconds};
}

struct Flow {
  const char* name;
  std::uint64_t mib;
  int zips;       // zip runs in the reference: one for each pass our flow makes over the folder
  double target;  // ours / reference at most
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path scratch = bench::temp_folder("quarn-bench-upload");
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  // Uploads take their folders from a registered installation's Songs folder only.
  const fs::path install = scratch / "osu";
  fs::create_directories(install / "Songs");
  if (auto installed = library::register_installation(install.string(), "stable", "osu!");
      !installed) {
    std::fprintf(stderr, "register: %s\n", installed.error().message().c_str());
    return 1;
  }
  // The client sends a package of 64 MiB or more in parts, so the single object is measured on
  // a 60 MiB set and the parts on a 200 MiB one.
  const Flow flows[] = {{"single object (60 MiB set, below the 64 MiB part threshold)", 60, 2, 0.6},
                        {"multipart (200 MiB set)", 200, 1, 0.5}};
  std::printf(
      "upload of a generated beatmap set over loopback HTTPS: medians of %d paired runs, "
      "%u cores\n",
      runs, std::thread::hardware_concurrency());
  const fs::path zip_out = scratch / "reference.zip";
  for (const auto& flow : flows) {
    const fs::path folder = install / "Songs" / ("Bench Set " + std::to_string(flow.mib));
    bench::make_beatmap_folder(folder, flow.mib);
    const double mb = static_cast<double>(folder_bytes(folder)) / 1e6;
    std::vector<double> ours, hashing, cpu, pigz, pigz_cores, zips, curls, ratios, sinks, fakes;
    std::size_t events = 0;
    std::uint64_t zip_bytes = 0;
    for (int run = 0; run < runs; ++run) {
      const Ours run_ours = upload_ours(folder, scratch, events);
      ours.push_back(run_ours.seconds);
      hashing.push_back(run_ours.hashing);
      cpu.push_back(run_ours.cpu_seconds);
      double zipped = 0;
      for (int z = 0; z < flow.zips; ++z) zipped += zip_folder(folder, zip_out);
      zip_bytes = fs::file_size(zip_out);
      const std::string sha = digest::sha256_file(zip_out).value();
      const double to_fake = curl_to_fake(zip_out, scratch, sha);
      const double to_sink = curl_to_sink(zip_out, scratch, sha);
      zips.push_back(zipped / flow.zips);
      const auto [pigz_took, pigz_used] = pigz_folder(folder);
      pigz.push_back(pigz_took);
      pigz_cores.push_back(pigz_used);
      curls.push_back(to_fake);
      fakes.push_back(static_cast<double>(zip_bytes) / 1e6 / to_fake);
      sinks.push_back(static_cast<double>(zip_bytes) / 1e6 / to_sink);
      ratios.push_back(ours.back() / (zipped + to_fake));
    }
    const double reference = flow.zips * median(zips) + median(curls);
    std::printf("%s: %.1f MB of files, %.1f MB zipped\n", flow.name, mb,
                static_cast<double>(zip_bytes) / 1e6);
    std::printf(
        "  ours (grant, package, send, finalise) %8.3f s  %8.1f MB/s  (%zu progress events)\n",
        median(ours), mb / median(ours), events);
    std::printf("    of which the hash pass, to the first byte sent %5.3f s\n", median(hashing));
    std::printf("    using %.2f CPU-seconds, %.1f cores on average\n", median(cpu),
                median(cpu) / median(ours));
    std::printf("  tar cf - | pigz -6 (context only)     %8.3f s  %8.1f MB/s  (%.1f cores)\n",
                median(pigz), mb / median(pigz), median(pigz_cores));
    std::printf("  zip -6 -r -q -X                       %8.3f s  %8.1f MB/s\n", median(zips),
                mb / median(zips));
    std::printf("  curl -T to the fake storage           %8.3f s  %8.1f MB/s\n", median(curls),
                median(fakes));
    std::printf("  curl -T to a plain TLS sink           %8.3f s  %8.1f MB/s\n",
                static_cast<double>(zip_bytes) / 1e6 / median(sinks), median(sinks));
    std::printf("  fake / sink receive speed             %8.2f   (target at least 0.80)\n",
                median(fakes) / median(sinks));
    std::printf("  reference (%d x zip + curl to the fake) %6.3f s  %8.1f MB/s\n", flow.zips,
                reference, mb / reference);
    std::printf("  ratio (ours / reference)              %8.2f   (target at most %.2f; runs:",
                median(ratios), flow.target);
    for (const double r : ratios) std::printf(" %.2f", r);
    std::printf(")\n");
    fs::remove_all(folder);
  }
  fs::remove(zip_out);
  std::printf("  peak RSS, ours                        %8.1f MiB\n", bench::peak_rss_mib());
  std::printf("  peak RSS, largest child               %8.1f MiB  (zip, curl or the fake)\n",
              bench::children_peak_rss_mib());
  fs::remove_all(scratch);
  return 0;
}
