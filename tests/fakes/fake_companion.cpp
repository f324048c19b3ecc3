// A stand-in for the lazer companion executable, steered by a scenario file named in
// QUARN_FAKE_COMPANION_SCENARIO. Every invocation is logged as one JSON line {"pid", "args"}.
//
// Scenario: {"log": path (default: scenario path + ".log"), "replies": [rule, ...]}.
// The first rule whose matchers all hold is played:
//   "verb"         the verb (required)
//   "offset"       the value after "--offset"
//   "call"         the nth invocation of this verb, counted from 1 in the log
//   "fingerprint"  the value after "--snapshot-fingerprint"; null means the option is absent
// and then, in this order:
//   "steps"        list of actions: {"out": text} {"outHex": hex} {"outJson": value}
//                  {"outBytes": n}
//                  {"err": text} {"errBytes": n} {"sleepMs": n} {"closeOut": true}
//                  {"closeErr": true} {"grandchildMs": n, "keeps": "both" | "err"} (a
//                  grandchild holds the pipes for n ms; its pid is logged as {"grandchild"})
//                  {"repeat": n (-1: forever), "steps": []}
//   "stdout"       text, or any JSON value written as JSON
//   "stderr"       text
//   "hang"         true: never exit
//   "signal"       kill itself with this signal
//   "exit"         exit code (default 0)
// With no matching rule it prints "fake companion: no reply for {verb}" to standard error and
// exits with 70.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(75);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_text(int fd, const std::string& text) {
  write_all(fd, text.data(), text.size());
}

void write_bytes(int fd, long long count) {
  const std::string block(65536, 'x');
  while (count > 0) {
    const auto n = static_cast<std::size_t>(std::min<long long>(count, 65536));
    write_all(fd, block.data(), n);
    count -= static_cast<long long>(n);
  }
}

std::string LOG_PATH;

void append_log(const json& entry) {
  const std::string line = entry.dump() + "\n";
  const int fd = ::open(LOG_PATH.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    write_text(fd, line);
    ::close(fd);
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void sleep_ms(long long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

void run_steps(const json& steps) {
  for (const auto& step : steps) {
    if (step.contains("out")) write_text(1, step["out"].get<std::string>());
    if (step.contains("outHex")) write_text(1, from_hex(step["outHex"].get<std::string>()));
    if (step.contains("outJson")) write_text(1, step["outJson"].dump());
    if (step.contains("outBytes")) write_bytes(1, step["outBytes"].get<long long>());
    if (step.contains("err")) write_text(2, step["err"].get<std::string>());
    if (step.contains("errBytes")) write_bytes(2, step["errBytes"].get<long long>());
    if (step.contains("sleepMs")) sleep_ms(step["sleepMs"].get<long long>());
    if (step.value("closeOut", false)) ::close(1);
    if (step.value("closeErr", false)) ::close(2);
    if (step.contains("grandchildMs")) {
      const long long ms = step["grandchildMs"].get<long long>();
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (step.value("keeps", "both") == "err") ::close(1);
        sleep_ms(ms);
        std::_Exit(0);
      }
      append_log(json{{"grandchild", pid}});
    }
    if (step.contains("repeat")) {
      const long long times = step["repeat"].get<long long>();
      for (long long i = 0; times < 0 || i < times; ++i) run_steps(step["steps"]);
    }
  }
}

// The verb's arguments, after the "dotnet run --project {path} --" prefix when present.
std::vector<std::string> verb_args(const std::vector<std::string>& args) {
  if (args.size() >= 4 && args[0] == "run" && args[1] == "--project" && args[3] == "--") {
    return {args.begin() + 4, args.end()};
  }
  return args;
}

const std::string* option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return &args[i + 1];
  }
  return nullptr;
}

int count_calls(const std::string& log, const std::string& verb) {
  std::ifstream in(log);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    const json entry = json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.contains("args")) continue;
    const auto args = verb_args(entry["args"].get<std::vector<std::string>>());
    if (!args.empty() && args[0] == verb) ++count;
  }
  return count;
}

bool matches(const json& rule, const std::vector<std::string>& args, int call) {
  if (args.empty() || rule.value("verb", "") != args[0]) return false;
  if (rule.contains("offset")) {
    const std::string* offset = option(args, "--offset");
    if (offset == nullptr || *offset != std::to_string(rule["offset"].get<long long>())) {
      return false;
    }
  }
  if (rule.contains("call") && rule["call"].get<int>() != call) return false;
  if (rule.contains("fingerprint")) {
    const std::string* fp = option(args, "--snapshot-fingerprint");
    if (rule["fingerprint"].is_null()) return fp == nullptr;
    if (fp == nullptr || *fp != rule["fingerprint"].get<std::string>()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all_args(argv + 1, argv + argc);
  const std::vector<std::string> args = verb_args(all_args);
  const char* scenario_path = std::getenv("QUARN_FAKE_COMPANION_SCENARIO");
  if (scenario_path == nullptr) {
    write_text(2, "fake companion: QUARN_FAKE_COMPANION_SCENARIO is not set\n");
    return 70;
  }
  std::ifstream scenario_file(scenario_path);
  const json scenario = json::parse(scenario_file, nullptr, false);
  if (scenario.is_discarded()) {
    write_text(2, "fake companion: the scenario is not JSON\n");
    return 70;
  }
  LOG_PATH = scenario.value("log", std::string(scenario_path) + ".log");
  const std::string verb = args.empty() ? std::string() : args[0];
  const int call = count_calls(LOG_PATH, verb) + 1;
  append_log(json{{"pid", ::getpid()}, {"args", all_args}});

  for (const auto& rule : scenario.value("replies", json::array())) {
    if (!matches(rule, args, call)) continue;
    if (rule.contains("steps")) run_steps(rule["steps"]);
    if (rule.contains("stdout")) {
      const json& out = rule["stdout"];
      write_text(1, out.is_string() ? out.get<std::string>() : out.dump());
    }
    if (rule.contains("stderr")) write_text(2, rule["stderr"].get<std::string>());
    if (rule.value("hang", false)) hang();
    if (rule.contains("signal")) ::raise(rule["signal"].get<int>());
    return rule.value("exit", 0);
  }
  write_text(2, "fake companion: no reply for " + verb + "\n");
  return 70;
}
