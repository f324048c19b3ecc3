#include "quarn/shell/sandbox.hpp"

#include <array>
#include <chrono>

#include "quarn/common/child_process.hpp"

namespace quarn::shell {

namespace fs = std::filesystem;

namespace {

// The helper's first line of complaint, as it wrote it.
std::string first_line(child_process::Child& child) {
  std::array<char, 1024> buffer{};
  std::string text;
  while (text.size() < 4096) {
    auto read = child_process::read_ready(child.err().get(), buffer.data(), buffer.size());
    if (!read || read->bytes == 0) break;
    text.append(buffer.data(), read->bytes);
  }
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

Status sandbox_can_start(const fs::path& bubblewrap) {
  std::error_code ec;
  if (!fs::exists(bubblewrap, ec)) return fail(bubblewrap.string() + " is not installed");
  auto child = child_process::Child::spawn(
      {bubblewrap.string(),
       {"--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "--", "true"}});
  if (!child) return fail("bubblewrap could not be started", child.error());
  // A working helper ends in milliseconds, but on a busy machine creating its namespaces can take
  // seconds; only one that hangs should cost the page its sandbox.
  auto ended = child->wait_until(child_process::Clock::now() + std::chrono::seconds(30));
  if (!ended) return fail("bubblewrap could not be waited for", ended.error());
  if (!*ended) return fail("bubblewrap did not finish within 30 seconds");
  if ((*ended)->success()) return ok();
  const std::string said = first_line(*child);
  return fail("bubblewrap failed (" + (*ended)->describe() + ")" +
              (said.empty() ? std::string() : ": " + said));
}

std::string unsandboxed_notice(const std::string& reason) {
  return "quarn: the page runs without its sandbox, which cannot start on this machine: " + reason;
}

}  // namespace quarn::shell
