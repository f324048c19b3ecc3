// download_item fetching a large beatmap set from the fake object storage over loopback HTTPS
// (download, hash, verify, validate, publish) beside `curl -s -o` of the same address followed
// by `sha256sum` and `unzip -tq`; then how long a cancelled download takes to answer, on a
// stalled link and on a full-speed one. Usage: bench_download_item [MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "quarn/download/queue.hpp"
#include "quarn/download/verified_download.hpp"
#include "quarn/library/database.hpp"
#include "raw_zip.hpp"
#include "share_service.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using namespace std::chrono_literals;

namespace {

std::string large_set(std::uint64_t mib) {
  std::string audio(mib * 1024 * 1024, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= audio.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(audio.data() + i, &word, 8);
  }
  test::RawEntry sound = test::file_entry("audio.mp3", std::move(audio));
  sound.method = zip::METHOD_STORED;
  return test::build_zip({test::file_entry("Hard.osu", "osu file format v14\n[Metadata]\nVersion:Hard\n"), sound});
}

// Forgets the peak resident set so far, so the next reading is the peak of what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_mib_since_reset() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

share_download::ShareItemGrant grant_of(const fake::ShareService& service, const std::string& sha) {
  const auto held = service.content(sha).value();
  return {.sha256 = sha,
          .content_type = "beatmap",
          .file_size = held.bytes.size(),
          .title = held.title,
          .difficulties = {},
          .download_url = fake::ShareService::download_url(sha)};
}

// Seconds from the cancellation of the running row to the download's answer.
double cancel_latency(fake::ShareService& service, const share_download::ShareItemGrant& grant,
                      const fs::path& folder, std::chrono::milliseconds after) {
  const auto queue = queue::QueueManager::create(library::app_data_dir() / "queue.db").value();
  auto running = std::async(std::launch::async, [&] {
    return share_download::download_item(grant, folder.string(), std::nullopt);
  });
  std::int64_t id = 0;
  while (id == 0) {
    const auto rows = queue.list_tasks().value();
    for (const auto& row : rows)
      if (row.status == "Downloading") id = row.id;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(after);
  const auto asked = std::chrono::steady_clock::now();
  (void)queue.cancel_download(id);
  const auto outcome = running.get();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  if (outcome) std::printf("  (the download finished before the cancel)\n");
  (void)service;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const fs::path work = bench::temp_folder("quarn-bench-download");
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  fake::ShareService service({.work_dir = work});
  const std::string sha = service.add_content({.bytes = large_set(mib), .title = "Large"});
  const auto grant = grant_of(service, sha);
  const double mb = static_cast<double>(grant.file_size) / 1e6;
  const std::string url = fake::ShareService::download_url(sha);
  const fs::path ours_dir = work / "ours";
  const fs::path curl_file = work / "curl" / "large.osz";
  fs::create_directories(ours_dir);
  fs::create_directories(curl_file.parent_path());

  reset_peak();
  const double ours = bench::best_seconds(3, [&] {
    for (const auto& item : fs::directory_iterator(ours_dir)) fs::remove(item.path());
    if (!share_download::download_item(grant, ours_dir.string(), std::nullopt)) std::exit(1);
  });
  const double ours_peak = peak_mib_since_reset();
  const std::string colon = service.connect_to();
  const std::string curl = "curl -s --cacert " + bench::shell_quote(service.ca_file().string()) +
                           " --connect-to " + bench::shell_quote(colon) + " -o " +
                           bench::shell_quote(curl_file.string()) + " " + bench::shell_quote(url) +
                           " && sha256sum " + bench::shell_quote(curl_file.string()) +
                           " > /dev/null && unzip -tq " + bench::shell_quote(curl_file.string()) +
                           " > /dev/null";
  const double reference = bench::best_seconds(3, [&] { bench::run_or_die(curl); });
  std::printf("download of %.1f MB over loopback HTTPS\n", mb);
  std::printf("  download_item             %8.3f s  %8.1f MB/s  peak %.1f MiB\n", ours, mb / ours,
              ours_peak);
  std::printf("  curl+sha256sum+unzip -tq  %8.3f s  %8.1f MB/s\n", reference, mb / reference);
  std::printf("  ratio %.2fx (target at most 1.2x)\n", ours / reference);

  for (const auto& item : fs::directory_iterator(ours_dir)) fs::remove(item.path());
  service.steer(fake::routes::STORAGE_GET, {.stall_body = true, .times = 1});
  const double stalled = cancel_latency(service, grant, ours_dir, 200ms);
  const double flowing = cancel_latency(service, grant, ours_dir, 30ms);
  std::printf("cancel latency (target under 0.5 s)\n");
  std::printf("  stalled link   %.3f s\n  full speed     %.3f s\n", stalled, flowing);
  fs::remove_all(work);
  return 0;
}
