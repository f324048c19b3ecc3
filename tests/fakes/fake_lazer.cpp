/*
 * Gives tests a private scenario folder, keeps the fake companion program's rules in it and reads
 * back what that program logged. Adding a rule rewrites the scenario file, and each query reads
 * the call log afresh, so results follow processes that are still running. The override and the
 * environment variable are process-wide, which leaves room for one live FakeCompanion at a time.
 * The lazer folder helper stores bytes under their digest.
 */
#include "fake_lazer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "quarn/common/digest.hpp"
#include "quarn/lazer/companion_locator.hpp"
#include "quarn/lazer/companion_runner.hpp"

namespace quarn::test {

namespace fs = std::filesystem;

fs::path fake_companion_path() {
  return QUARN_FAKE_COMPANION_PATH;
}

FakeCompanion::FakeCompanion(fs::path companion) : dir_(std::make_unique<TempDir>()) {
  // The scenario has to exist before the variable and the override can lead a child process to it.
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
  // Before the first invocation there is no log; the stream then fails to open and the result is
  // empty.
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

// Looks every 10 ms, 1000 times.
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

void NoLeftoversTest::TearDown() {
  // Cleared before the base check, so the override is gone whatever that check reports.
  lazer_library::set_test_timeouts(std::nullopt);
  NoLeftoversCheck::TearDown();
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
  // A digest starting "ab12" goes to files/a/ab/ab12..., and the digest must have at least one
  // character.
  return root_ / "files" / h.substr(0, 1) / h.substr(0, 2) / h;
}

}  // namespace quarn::test
