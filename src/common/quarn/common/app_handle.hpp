// What a command may ask of the running application: events to the page and the asset
// scheme's allow-set. The shell implements it; tests use a recording fake.
#pragma once

#include <filesystem>
#include <string_view>

#include "quarn/common/json.hpp"

namespace quarn {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to every window; the payload's members keep the order they were given in.
  virtual void emit(std::string_view event, const ordered_json& payload) = 0;
  virtual void allow_asset(const std::filesystem::path& path) = 0;
  virtual void forbid_asset(const std::filesystem::path& path) = 0;
  virtual bool is_asset_allowed(const std::filesystem::path& path) const = 0;
};

}  // namespace quarn
