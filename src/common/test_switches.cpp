/*
 * In a test build, reads the test switches from environment variables into one object shared by
 * the whole process, filled at the first call of test_switches and handed out by reference from
 * then on.
 */
#include "quarn/common/test_switches.hpp"

#ifdef QUARN_TEST_BUILD

#include <cstdlib>
#include <string_view>

namespace quarn::test_build {
namespace {

// Keeps an unset variable, nullopt, apart from one set to nothing, an empty string.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Empty items are dropped: "a,,b," gives "a" and "b".
std::vector<std::string> comma_list(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void read_environment(TestSwitches& out) {
  out.ca_file = variable("QUARN_TEST_CA_FILE").value_or("");
  out.connect_to = comma_list(variable("QUARN_TEST_CONNECT_TO").value_or(""));
  out.command_record = variable("QUARN_TEST_COMMAND_RECORD").value_or("");
  if (auto size = variable("QUARN_TEST_REPLY_PART_SIZE")) {
    // Text without leading digits gives 0; an unset variable leaves the field's initial value.
    out.reply_part_size = std::strtoull(size->c_str(), nullptr, 10);
  }
  out.dialog_answer = variable("QUARN_TEST_DIALOG_ANSWER");
  out.sandbox_helper = variable("QUARN_TEST_SANDBOX_HELPER");
  if (auto failures = variable("QUARN_TEST_AUDIO_START_FAILURES")) {
    out.audio_start_failures = std::atoi(failures->c_str());
  }
}

}  // namespace

TestSwitches& test_switches() {
  static TestSwitches* const SWITCHES = [] {
    // Never destroyed: threads still running at exit may ask.
    auto* made = new TestSwitches;
    read_environment(*made);
    return made;
  }();
  return *SWITCHES;
}

}  // namespace quarn::test_build

#endif
