#include "quarn/platform/process.hpp"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>

namespace quarn::platform {

bool is_process_alive(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;
  const auto id = static_cast<pid_t>(pid);
  if (::kill(id, 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its parent has not reaped it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return false;
    }
  }
  return true;
}

}  // namespace quarn::platform
