// Each module's commands are added to the table from a file of their own.
#pragma once

#include "quarn/app/command_table.hpp"

namespace quarn::app {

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
