// Names of downloaded archives, the hidden temporary files they are written to beside their
// final name, and the one-step move onto that name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/common/files.hpp"
#include "quarn/common/result.hpp"

namespace quarn::share_download {

// Numbers the temporary download and subset files, one value per name tried.
inline std::atomic<std::uint64_t> TEMP_FILE_SEQUENCE{0};

// Longest file name Linux accepts, in bytes.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// "osz" for "beatmap" (exactly), "osk" for anything else.
std::string_view archive_extension(std::string_view content_type);

// Unicode's format characters (category Cf: the bidirectional controls, the zero-width ones,
// the byte order mark), which a name made from service text drops: they change how the
// rest of the name shows in a file manager.
bool is_format_character(char32_t c);

// "{title}-{id8}.{extension}", or "{id8}.{extension}" when nothing of the title is left. The
// title loses control, reserved and format characters, surrounding white space and dots, and is
// kept to 100 characters and to what fits the name in MAX_FILE_NAME_BYTES; id8 is the first 8 bytes
// of the identifier, or "Unknown".
std::string safe_filename(std::string_view title, std::string_view id,
                          std::string_view content_type);

// "{stem}-selected-{10 digits}.osz": the same chosen difficulties in any order give the same
// name, and the name fits in MAX_FILE_NAME_BYTES.
std::string subset_file_name(std::string_view title, std::string_view id,
                             const std::vector<std::string>& selection);

// ".tolvek-subset-{id12}-{seq}.osz", the packager's output before it is verified.
std::string subset_temp_name(std::string_view id);

struct TempArchive {
  std::filesystem::path path;
  files::Fd file;  // open for writing; it holds the file's lock against a sweep
};

// A new empty ".tolvek-{id12}-{pid}-{ns}-{seq}.{extension}" in the folder, created
// exclusively and locked; up to 64 names are tried. `id` is a checked digest of at least 12
// characters.
Result<TempArchive> create_temp_archive(const std::filesystem::path& directory, std::string_view id,
                                        std::string_view content_type);

// The same in an open folder, by a name relative to its descriptor; `path` is the folder's
// path as the result names it.
Result<TempArchive> create_temp_archive(const files::OpenedFolder& folder, std::string_view id,
                                        std::string_view content_type);

// The name an item takes when its own is taken: "{stem}-{number}.{extension}", the stem that
// of safe_filename() (cut so that the name fits), the number the next TEMP_FILE_SEQUENCE value.
std::string numbered_file_name(std::string_view title, std::string_view id,
                               std::string_view content_type);

// Gives the file `from` of an open folder the name `to` there without replacing anything:
// when `to` is taken, a numbered_file_name() is tried instead, up to 64 times. Returns the name
// given.
Result<std::string> publish_without_replacing(const files::OpenedFolder& folder,
                                              const std::string& from, const std::string& to,
                                              std::string_view title, std::string_view id,
                                              std::string_view content_type);

// Renames source over destination in one step; on failure both stay as they were.
Status publish_verified_file(const std::filesystem::path& source,
                             const std::filesystem::path& destination);

}  // namespace quarn::share_download
