// The sandbox the page's web process runs in: WebKit starts it inside bubblewrap.
#pragma once

#include <filesystem>
#include <string>

#include "quarn/common/result.hpp"

namespace quarn::shell {

// Where WebKit looks for bubblewrap; it takes no other path.
inline constexpr const char* BUBBLEWRAP = "/usr/bin/bwrap";

// Whether bubblewrap can make the namespaces the web process is started in. It starts the
// helper once with every namespace unshared; a machine without user namespaces (or without
// the helper) fails with the reason, since WebKit would then start no page at all.
Status sandbox_can_start(const std::filesystem::path& bubblewrap = BUBBLEWRAP);

// The line start-up prints when the page runs unsandboxed for that reason.
std::string unsandboxed_notice(const std::string& reason);

}  // namespace quarn::shell
