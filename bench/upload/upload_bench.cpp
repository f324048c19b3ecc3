// Uploading a generated beatmap set folder (mostly audio and images) to the fake object storage
// over loopback HTTPS, beside `zip -6 -r -q -X` of the same folder plus `curl -T` of that zip to
// the same storage. Our flow packages the folder twice (once to hash it, once to send it), so the
// reference is two zip runs and one curl. A 200 MiB set goes up in parts; a single object must
// stay below 64 MiB, so that flow is measured on a 60 MiB set. The fake runs as its own process,
// started afresh for every run, so our peak memory is the client's alone.
// Usage: bench_upload [runs]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/upload/stable_upload.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

// Counts the progress events instead of sending them anywhere.
class QuietApp : public AppHandle {
 public:
  void emit(std::string_view, const ordered_json&) override { ++events; }
  void allow_asset(const fs::path&) override {}
  void forbid_asset(const fs::path&) override {}
  bool is_asset_allowed(const fs::path&) const override { return false; }
  std::size_t events = 0;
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

struct Ours {
  double seconds = 0;
  std::uint64_t package_bytes = 0;
  std::size_t events = 0;
};

Ours upload_ours(const fs::path& folder, const fs::path& scratch, int runs) {
  Ours best{1e300, 0, 0};
  for (int run = 0; run < runs; ++run) {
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
    const double took =
        bench::best_seconds(1, [&] { reply = upload::upload_stable_content_with_job(app, in); });
    if (!reply) {
      std::fprintf(stderr, "upload of %s failed: %s\n", folder.c_str(),
                   reply.error().message().c_str());
      std::exit(1);
    }
    if (took < best.seconds) best = {took, 0, app.events};
  }
  return best;
}

struct Reference {
  double zip_seconds = 0;   // one zip run
  double curl_seconds = 0;  // one curl -T
  std::uint64_t zip_bytes = 0;
};

Reference upload_reference(const fs::path& folder, const fs::path& scratch, int runs) {
  Reference best{1e300, 1e300, 0};
  const fs::path zip_out = scratch / "reference.zip";
  for (int run = 0; run < runs; ++run) {
    FakeService service(scratch / "fake");
    const double zipped = bench::best_seconds(2, [&] {
      fs::remove(zip_out);
      bench::run_or_die("cd " + bench::shell_quote(folder.string()) + " && zip -6 -r -q -X " +
                        bench::shell_quote(zip_out.string()) + " .");
    });
    // The storage checks the digest it was promised; a grant carries it, so it is not timed.
    const std::string sha = digest::sha256_file(zip_out).value();
    const std::string checksum = digest::base64(digest::hex_decode(sha).value());
    const std::string url =
        "https://" + storage_host(service.connect_to) + "/o/reference-" + std::to_string(run);
    const std::string curl = "curl -sS -f -o /dev/null -T " + bench::shell_quote(zip_out.string()) +
                             " " + bench::shell_quote(url) + " --cacert " +
                             bench::shell_quote(service.ca_file) + " --connect-to " +
                             bench::shell_quote(service.connect_to) +
                             " -H 'Content-Type: application/octet-stream' -H 'Expect:' -H " +
                             bench::shell_quote("x-amz-checksum-sha256: " + checksum);
    const double sent = bench::best_seconds(1, [&] { bench::run_or_die(curl); });
    best.zip_seconds = std::min(best.zip_seconds, zipped);
    best.curl_seconds = std::min(best.curl_seconds, sent);
    best.zip_bytes = fs::file_size(zip_out);
  }
  fs::remove(zip_out);
  return best;
}

double children_peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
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
  struct Flow {
    const char* name;
    std::uint64_t mib;
  };
  const Flow flows[] = {{"single object", 60}, {"multipart", 200}};
  std::printf("upload of a generated beatmap set, best of %d, %u cores\n", runs,
              std::thread::hardware_concurrency());
  for (const auto& flow : flows) {
    const fs::path folder = install / "Songs" / ("Bench Set " + std::to_string(flow.mib));
    bench::make_beatmap_folder(folder, flow.mib);
    const double mb = static_cast<double>(folder_bytes(folder)) / 1e6;
    const Ours ours = upload_ours(folder, scratch, runs);
    const Reference ref = upload_reference(folder, scratch, runs);
    const double reference = 2 * ref.zip_seconds + ref.curl_seconds;
    std::printf("%s: %.1f MB of files\n", flow.name, mb);
    std::printf("  ours (hash pass + send pass)   %8.3f s  %8.1f MB/s  (%zu progress events)\n",
                ours.seconds, mb / ours.seconds, ours.events);
    std::printf("  zip -6 -r -q -X                %8.3f s  %8.1f MB/s  (%llu bytes)\n",
                ref.zip_seconds, mb / ref.zip_seconds,
                static_cast<unsigned long long>(ref.zip_bytes));
    std::printf("  curl -T                        %8.3f s  %8.1f MB/s\n", ref.curl_seconds,
                mb / ref.curl_seconds);
    std::printf("  reference (2 x zip + curl)     %8.3f s  %8.1f MB/s\n", reference,
                mb / reference);
    std::printf("  ratio (ours / reference)       %8.2f   (target at most 1.20)\n",
                ours.seconds / reference);
    fs::remove_all(folder);
  }
  std::printf("  peak RSS, ours                 %8.1f MiB\n", bench::peak_rss_mib());
  std::printf("  peak RSS, largest child        %8.1f MiB  (zip, curl or the fake)\n",
              children_peak_rss_mib());
  fs::remove_all(scratch);
  return 0;
}
