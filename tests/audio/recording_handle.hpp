// An application handle that keeps the asset allow-set and counts the scope calls.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "quarn/common/app_handle.hpp"

namespace quarn::test {

class RecordingHandle final : public AppHandle {
 public:
  void emit(std::string_view, const ordered_json&) override {}
  // The path's text is the key, taken as spelled, so allow, forbid and lookup agree only when they
  // get the same spelling.
  void allow_asset(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    allowed_.insert(path.string());
    ++allows;
  }
  void forbid_asset(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    // Erasing an unknown path changes nothing, yet forbids still grows: it counts calls, not
    // removals.
    allowed_.erase(path.string());
    ++forbids;
  }
  bool is_asset_allowed(const std::filesystem::path& path) const override {
    std::lock_guard lock(mutex_);
    return allowed_.contains(path.string());
  }
  std::size_t allowed_count() const {
    std::lock_guard lock(mutex_);
    return allowed_.size();
  }

  // Raised under mutex_ but read bare, so read both only while no other thread calls in.
  int allows = 0;
  int forbids = 0;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> allowed_;
};

}  // namespace quarn::test
