// One rescan of the library under XDG_DATA_HOME, as another running copy of the program makes
// it: exit code 0 on success, else 1 with the failure on standard error.
#include <cstdio>

#include "quarn/library/scan_generation.hpp"

int main() {
  const auto result = quarn::library::scan_generation();
  if (result) return 0;
  std::fprintf(stderr, "%s\n", result.error().message().c_str());
  return 1;
}
