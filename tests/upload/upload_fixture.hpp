// What the upload-flow tests share: a fresh library with one registered stable installation,
// the fake share service, and an application handle that records the progress it is sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../library/fresh_library.hpp"
#include "quarn/common/app_handle.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/upload/job_lock.hpp"
#include "quarn/upload/package_source.hpp"
#include "quarn/upload/upload_jobs.hpp"
#include "share_service.hpp"

namespace quarn::upload::testing {

namespace fs = std::filesystem;

struct Event {
  std::string stage;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.stage << "(" << e.transferred << "," << e.total << ")";
}

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, const ordered_json& payload) override {
    if (event != PROGRESS_EVENT) return;
    const Event e{payload.at("stage").get<std::string>(),
                  payload.at("bytesTransferred").get<std::uint64_t>(),
                  payload.at("totalBytes").get<std::uint64_t>()};
    std::function<void(const Event&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      hook = on_event_;
    }
    if (hook) hook(e);
  }
  // Called on the sender's thread after each event is recorded, so a test can act at an exact
  // step of the flow.
  void on_event(std::function<void(const Event&)> hook) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(hook);
  }
  void allow_asset(const fs::path&) override {}
  void forbid_asset(const fs::path&) override {}
  bool is_asset_allowed(const fs::path&) const override { return false; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (out.empty() || out.back() != e.stage) out.push_back(e.stage);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::function<void(const Event&)> on_event_;
};

// Bytes that Deflate cannot shrink, so a package is about as large as its files.
inline std::string noise(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  return out;
}

inline std::string drain(PackageStream stream) {
  std::string out;
  std::vector<char> chunk(65536);
  for (;;) {
    auto n = stream.reader.read(chunk.data(), chunk.size());
    if (!n || *n == 0) break;
    out.append(chunk.data(), *n);
  }
  EXPECT_TRUE(stream.task.wait().has_value());
  return out;
}

// Waits up to `within` for the condition.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class UploadFixture : public ::testing::Test {
 protected:
  static constexpr const char* TOKEN = "token-1";
  static constexpr const char* ACCOUNT = "account-1";

  void SetUp() override {
    install_ = library_.make_dir("osu");
    auto installed = library::register_installation(install_.string(), "stable", "osu!");
    ASSERT_TRUE(installed) << installed.error();
  }

  fs::path songs() const { return install_ / "Songs"; }

  // A beatmap set folder in the installation's Songs folder.
  fs::path make_set(const std::string& name, std::size_t audio_bytes = 4000,
                    std::uint64_t seed = 1) const {
    const fs::path folder = songs() / name;
    test::write_file(folder / "map [Hard].osu", "osu file format v14\n\n[General]\n");
    test::write_file(folder / "audio.mp3", noise(audio_bytes, seed));
    return folder;
  }

  std::string package_of(const fs::path& folder) const {
    return drain(package_stream(folder, false, {}).value());
  }

  // A stored job that reads as running for as long as the test lasts, as a job with a task does.
  std::string running_job(const fs::path& source) {
    auto job = upload_jobs::JobStore::in_app_data().persist_queued(
        {.account_id = ACCOUNT, .source_ref = source.string(), .api_base = service_.base_url()});
    EXPECT_TRUE(job) << job.error();
    locks_.push_back(
        upload_jobs::JobRunLock::acquire(upload_jobs::default_db_path(), job->session_uuid)
            .value());
    return job->session_uuid;
  }

  test::FreshLibrary library_;
  std::vector<upload_jobs::JobRunLock> locks_;
  fake::ShareService service_;
  RecordingApp app_;
  fs::path install_;
};

}  // namespace quarn::upload::testing
