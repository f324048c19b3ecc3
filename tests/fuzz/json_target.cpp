// The strict JSON readers and the companion's reply readers under fuzzing: any text is read
// without a fault, both strict readers accept the same texts, and the ordered reading holds
// the same value as the plain one.
#include <cstdlib>
#include <string_view>

#include "fuzz_target.hpp"
#include "quarn/common/json.hpp"
#include "quarn/lazer/companion_replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plain = quarn::json_read::parse_strict(text);
  const auto ordered = quarn::json_read::parse_strict_ordered(text);
  if (plain.has_value() != ordered.has_value()) std::abort();
  if (plain && quarn::json::parse(ordered->dump()) != *plain) std::abort();
  (void)quarn::lazer_library::read_scan_result(text);
  (void)quarn::lazer_library::read_set_info_response(text);
  (void)quarn::lazer_library::read_health_report(text);
  (void)quarn::lazer_library::read_collections_response(text);
  return 0;
}
