#pragma once

#include <cstdint>

namespace quarn::platform {

// Whether a process with this id is alive; a zombie counts as gone. Pid 0 and values above
// INT_MAX are never probed and count as gone.
bool is_process_alive(std::uint64_t pid);

}  // namespace quarn::platform
