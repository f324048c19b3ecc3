/*
 * Looks for a `renderD` entry and, finding none, switches WebKit to CPU painting through the
 * environment.
 */
#include "quarn/shell/renderer.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace quarn::shell {

namespace fs = std::filesystem;

bool has_render_node(const fs::path& dri) {
  std::error_code ec;
  // A missing or unreadable folder sets `ec` and counts as having no render node.
  for (fs::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void prefer_cpu_painting_without_gpu(const fs::path& dri) {
  if (std::getenv(CPU_PAINTING_VARIABLE) != nullptr || has_render_node(dri)) return;
  ::setenv(CPU_PAINTING_VARIABLE, "1", 0);
}

}  // namespace quarn::shell
