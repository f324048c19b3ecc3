#include "fake_lazer.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "quarn/common/digest.hpp"
#include "quarn/lazer/companion_locator.hpp"
#include "quarn/lazer/companion_runner.hpp"
#include "quarn/platform/process.hpp"

namespace quarn::test {

namespace fs = std::filesystem;

fs::path fake_companion_path() {
  return QUARN_FAKE_COMPANION_PATH;
}

FakeCompanion::FakeCompanion(fs::path companion) : dir_(std::make_unique<TempDir>()) {
  save();
  ::setenv("QUARN_FAKE_COMPANION_SCENARIO", (dir() / "scenario.json").c_str(), 1);
  lazer_library::set_test_companion_override(std::move(companion));
}

FakeCompanion::~FakeCompanion() {
  lazer_library::set_test_companion_override(std::nullopt);
  ::unsetenv("QUARN_FAKE_COMPANION_SCENARIO");
}

FakeCompanion& FakeCompanion::reply(json rule) {
  rules_.push_back(std::move(rule));
  save();
  return *this;
}

FakeCompanion& FakeCompanion::reply(std::string verb, json stdout_value, int exit_code) {
  return reply(
      json{{"verb", std::move(verb)}, {"stdout", std::move(stdout_value)}, {"exit", exit_code}});
}

void FakeCompanion::save() const {
  const json scenario{{"log", (dir() / "calls.log").string()}, {"replies", rules_}};
  write_file(dir() / "scenario.json", scenario.dump());
}

std::vector<json> FakeCompanion::log_entries() const {
  std::vector<json> out;
  std::ifstream in(dir() / "calls.log");
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

std::vector<Invocation> FakeCompanion::calls() const {
  std::vector<Invocation> out;
  for (const auto& entry : log_entries()) {
    if (!entry.contains("args")) continue;
    out.push_back({entry["pid"].get<pid_t>(), entry["args"].get<std::vector<std::string>>()});
  }
  return out;
}

bool FakeCompanion::wait_for_calls(std::size_t count) const {
  for (int i = 0; i < 1000; ++i) {
    if (calls().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<pid_t> FakeCompanion::grandchildren() const {
  std::vector<pid_t> out;
  for (const auto& entry : log_entries()) {
    if (entry.contains("grandchild")) out.push_back(entry["grandchild"].get<pid_t>());
  }
  return out;
}

std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ..."; comm may hold spaces, so read after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return out;
}

bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!platform::is_process_alive(static_cast<std::uint64_t>(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::size_t open_fd_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

void NoLeftoversTest::SetUp() {
  fds_before_ = open_fd_count();
}

void NoLeftoversTest::TearDown() {
  lazer_library::set_test_timeouts(std::nullopt);
  EXPECT_TRUE(live_children().empty());
  // A stream task lets go of its state just after it reports.
  for (int i = 0; i < 100 && open_fd_count() != fds_before_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open_fd_count(), fds_before_);
}

FakeLazerFolder::FakeLazerFolder(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "files");
  write_file(root_ / "client.realm", "fake realm");
}

std::string FakeLazerFolder::store(std::string_view bytes) const {
  const std::string hash = digest::sha256_hex(bytes);
  write_file(stored_path(hash), bytes);
  return hash;
}

fs::path FakeLazerFolder::stored_path(std::string_view hash) const {
  const std::string h(hash);
  return root_ / "files" / h.substr(0, 1) / h.substr(0, 2) / h;
}

}  // namespace quarn::test
