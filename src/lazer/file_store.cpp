/*
 * Finds a stored lazer file by its hash and returns its canonical path, not its contents. The hash
 * is normalised and checked before it becomes part of a path.
 */
#include "quarn/lazer/file_store.hpp"

#include <algorithm>

#include "quarn/common/digest.hpp"
#include "quarn/common/text.hpp"
#include "quarn/lazer/companion_runner.hpp"

namespace quarn::lazer_library {

namespace fs = std::filesystem;

Result<fs::path> read_lazer_asset(const fs::path& data_dir, std::string_view hash) {
  const std::string normal = text::ascii_lower(text::trim(hash));
  if (!digest::is_sha256_hex(normal)) return fail("Invalid SHA-256 hash");

  const fs::path store = data_dir / "files";
  // A hash starting "ab12" lies at files/a/ab/ab12..., under its full name.
  const fs::path candidate = store / normal.substr(0, 1) / normal.substr(0, 2) / normal;
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) {
    return fail("Asset " + normal + " not found in lazer store");
  }
  // Both sides are resolved, so a data folder reached through a symbolic link still matches, while
  // an entry linking out of the store is refused.
  const fs::path canonical_store = fs::canonical(store, ec);
  if (ec) return fail(ec.message());
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return fail(ec.message());
  // Component by component, so "files2" never passes for "files".
  auto inside = std::mismatch(canonical_store.begin(), canonical_store.end(), canonical.begin(),
                              canonical.end());
  if (inside.first != canonical_store.end() || inside.second == canonical.end()) {
    return fail("Asset resolves outside files store");
  }
  return canonical;
}

}  // namespace quarn::lazer_library
