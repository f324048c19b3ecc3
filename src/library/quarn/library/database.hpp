// The app data folder and the library database "library.db" in it. Every library operation
// opens its own connection through connection(), which makes sure the schema is current.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/common/result.hpp"
#include "quarn/common/sqlite.hpp"

namespace quarn::library {

// The folder the program keeps its files in: "quarn" under the roaming application-data
// folder, or the earlier brand's "tolvek-osu" while that exists and "quarn" holds no database.
// Never fails; creates "quarn" when it chooses it.
std::filesystem::path app_data_dir();

// Narrows a folder the program keeps its files in, made by an older build with the mask's
// modes, to 0700, and the databases in it (with their journal files) to 0600, where they are
// wider. Nothing is followed through a link.
void narrow_app_data_modes(const std::filesystem::path& dir);

// app_data_dir() / "library.db".
std::filesystem::path db_path();

// An open connection with the schema created and migrated, foreign keys on, WAL journal and a
// 10-second busy time-out. Failures are the engine's (or the file system's) own text.
Result<sqlite::Database> connection();

// Add the `tags` and `md5` columns to an older `library_maps` table.
Status migrate_map_tags(sqlite::Database& db);
Status migrate_map_md5(sqlite::Database& db);

// Upserts one `app_settings` row.
Status store_setting(sqlite::Database& db, std::string_view key, std::string_view value);

// The `app_settings` value of a key, none when the row is missing; a value that is not text
// fails.
Result<std::optional<std::string>> read_setting(sqlite::Database& db, std::string_view key);

// A column of the current row that must hold text; `name` is the column's name for the message.
Result<std::string> text_column(const sqlite::Statement& row, int index, std::string_view name);
// The same text in the statement's own buffer, valid until the next step or reset.
Result<std::string_view> text_column_view(const sqlite::Statement& row, int index,
                                          std::string_view name);

}  // namespace quarn::library
