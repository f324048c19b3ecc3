#include "quarn/shell/asset_scope.hpp"

#include <mutex>

namespace quarn::shell {

// Paths are compared exactly as given: the native side allows the very path it serves.
void AssetScope::allow(const std::filesystem::path& path) {
  std::unique_lock lock(mutex_);
  allowed_.insert(path.string());
}

void AssetScope::forbid(const std::filesystem::path& path) {
  std::unique_lock lock(mutex_);
  allowed_.erase(path.string());
}

bool AssetScope::is_allowed(const std::filesystem::path& path) const {
  std::shared_lock lock(mutex_);
  return allowed_.contains(path.string());
}

}  // namespace quarn::shell
