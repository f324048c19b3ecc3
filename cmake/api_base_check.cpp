// Configure step: would the share-service address built into the program pass every check that
// uploads and share creation make? Built from the program's own policy code and host settings.
//   api_base_check <base address>
#include <iostream>
#include <string_view>

#include "quarn/common/origin_policy.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string_view base = argv[1];
  // The upload paths trim trailing slashes before the check, as the page does.
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto checked = quarn::origin::checked_api_base_url(base, true);
  if (!checked) {
    std::cout << checked.error();
    return 1;
  }
  if (checked->host && quarn::origin::mutation_api_is_blocked(*checked->host)) {
    std::cout << "uploads and share creation are disabled on " << *checked->host
              << ", a first-party host other than the share API host";
    return 1;
  }
  return 0;
}
