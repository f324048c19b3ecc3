// The files the asset scheme may serve, widened and narrowed one file at a time while the
// program runs. Any thread may ask or change it.
#pragma once

#include <filesystem>
#include <set>
#include <shared_mutex>
#include <string>

namespace quarn::shell {

class AssetScope {
 public:
  void allow(const std::filesystem::path& path);
  void forbid(const std::filesystem::path& path);
  bool is_allowed(const std::filesystem::path& path) const;

 private:
  mutable std::shared_mutex mutex_;
  std::set<std::string, std::less<>> allowed_;
};

}  // namespace quarn::shell
