// The two URL schemes a window's web context serves: the page's embedded files on its own
// origin, and the files the program has allowed on the asset origin.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>

#include "quarn/shell/app_config.hpp"
#include "quarn/shell/asset_scope.hpp"

namespace quarn::shell {

class SchemeHandlers {
 public:
  SchemeHandlers(const AppConfig& config, const AssetScope& assets)
      : config_(config), assets_(assets) {}
  SchemeHandlers(const SchemeHandlers&) = delete;
  SchemeHandlers& operator=(const SchemeHandlers&) = delete;

  // Serves both schemes in `context`, which must not outlive this.
  void register_on(WebKitWebContext* context);

  // Whether a page was served, since the last call, with a policy that names no audio address
  // because the audio server could not start.
  bool take_served_without_audio() { return served_without_audio_.exchange(false); }

 private:
  void serve_page(WebKitURISchemeRequest* request) const;
  // Only files in the allow-set; everything else is refused with 403.
  void serve_asset(WebKitURISchemeRequest* request) const;

  const AppConfig& config_;
  const AssetScope& assets_;
  mutable std::atomic<bool> served_without_audio_{false};
};

}  // namespace quarn::shell
