// Each module's commands are added to the table from a file of their own.
#pragma once

#include "quarn/app/command_table.hpp"

namespace quarn::app {

// Arguments that several modules' commands share.
struct InstallationArgs {
  std::int64_t installation_id = 0;
  static constexpr auto members() {
    return std::tuple{json_read::field("installationId", &InstallationArgs::installation_id)};
  }
};

// The account a command acts for.
struct AccountArgs {
  std::string account_id;
  static constexpr auto members() {
    return std::tuple{json_read::field("accountId", &AccountArgs::account_id)};
  }
};

// A signed-in call to the share service: whose session, and which service.
struct ServiceAccountArgs : AccountArgs {
  std::string api_base_url;
  static constexpr auto members() {
    return std::tuple_cat(
        AccountArgs::members(),
        std::tuple{json_read::field("apiBaseUrl", &ServiceAccountArgs::api_base_url)});
  }
};

struct PathArgs {
  std::string path;
  static constexpr auto members() { return std::tuple{json_read::field("path", &PathArgs::path)}; }
};

void add_credential_commands(CommandTable& table);
void add_library_commands(CommandTable& table);
void add_library_content_commands(CommandTable& table);
void add_scan_commands(CommandTable& table);
void add_lazer_commands(CommandTable& table);
void add_archive_commands(CommandTable& table);
void add_upload_commands(CommandTable& table);
void add_share_commands(CommandTable& table);
void add_download_commands(CommandTable& table);
void add_catalog_commands(CommandTable& table);
void add_audio_commands(CommandTable& table);

}  // namespace quarn::app
