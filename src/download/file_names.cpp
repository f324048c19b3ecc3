/*
 * Builds file names for downloaded archives, reserves temporary files and moves finished files
 * into place. safe_filename_within() cleans the title and cuts it to fit MAX_FILE_NAME_BYTES, and
 * the subset and numbered names are built on its result. Temporary and numbered names take their
 * numbers from the shared counter TEMP_FILE_SEQUENCE, so each gets a different one. Publishing is
 * a rename that either keeps an existing file and tries numbered names, or replaces it.
 */
#include "quarn/download/file_names.hpp"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "quarn/common/digest.hpp"
#include "quarn/common/temp_names.hpp"
#include "quarn/common/text.hpp"

namespace quarn::share_download {
namespace {

constexpr std::size_t TITLE_CHARACTERS = 100;
constexpr int TEMP_ATTEMPTS = 64;
constexpr std::string_view SELECTED = "-selected-";
constexpr std::size_t SELECTION_DIGITS = 10;

// One character of valid UTF-8 text: its code point and its bytes.
struct Character {
  char32_t code;
  std::string_view bytes;
};

// The text must be valid UTF-8, since a character cut off at the end would make the inner loop
// read past it. The bytes C3 A9 give 3 << 6 | 0x29, which is U+00E9. The result holds views into
// text.
std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1   ? lead
                    : length == 2 ? lead & 0x1F
                    : length == 3 ? lead & 0x0F
                                  : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back({code, text.substr(i, length)});
    i += length;
  }
  return out;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_reserved(char32_t c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '\\' || c == '|';
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

template <typename Pred>
void trim_ends(std::vector<Character>& chars, Pred pred) {
  const auto first = std::find_if_not(chars.begin(), chars.end(),
                                      [&](const Character& c) { return pred(c.code); });
  chars.erase(chars.begin(), first);
  while (!chars.empty() && pred(chars.back().code)) chars.pop_back();
}

// If the eighth byte falls inside a character, the cut comes out shorter than 8 bytes and
// "Unknown" is used, as for a short identifier.
std::string_view id8(std::string_view id) {
  if (id.size() < 8) return "Unknown";
  const std::string_view head = text::truncate_at_char_boundary(id, 8);
  return head.size() == 8 ? head : std::string_view("Unknown");
}

// The first 12 characters of the identifier (all of it when shorter).
std::string_view id12(std::string_view id) {
  std::size_t end = 0;
  // Each round takes a lead byte and the continuation bytes (10xxxxxx) after it, so no character
  // is split. Twelve characters can take up to 48 bytes.
  for (int n = 0; n < 12 && end < id.size(); ++n) {
    ++end;
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
  }
  return id.substr(0, end);
}

// The safe name, with room left for `reserved` more bytes within MAX_FILE_NAME_BYTES.
std::string safe_filename_within(std::string_view title, std::string_view id,
                                 std::string_view content_type, std::size_t reserved) {
  // This needs to be a named variable: the characters kept below are views into it.
  const std::string decoded = text::decode_utf8_lossy(title);
  std::vector<Character> kept;
  for (const Character& c : characters(decoded))
    if (!is_control(c.code) && !is_reserved(c.code) && !is_format_character(c.code))
      kept.push_back(c);
  trim_ends(kept, is_white_space);
  trim_ends(kept, [](char32_t c) { return c == U'.'; });
  // Removing dots can bare more spaces: " . Song . " becomes ". Song .", then " Song ", and only
  // now "Song".
  trim_ends(kept, is_white_space);
  // This limit counts characters, not bytes. A hundred four-byte characters take 400 bytes, so the
  // byte limit below is needed as well.
  if (kept.size() > TITLE_CHARACTERS) kept.resize(TITLE_CHARACTERS);

  const std::string suffix =
      std::string(id8(id)) + "." + std::string(archive_extension(content_type));
  // A title keeps whole characters only, as many as fit beside "-" and the suffix.
  const std::size_t room = MAX_FILE_NAME_BYTES - reserved - suffix.size() - 1;
  std::string name;
  for (const Character& c : kept) {
    // Stopping at the first character that does not fit keeps the name a true beginning of the
    // cleaned title; skipping it would join characters that were apart.
    if (name.size() + c.bytes.size() > room) break;
    name += c.bytes;
  }
  // When nothing of the title is left, the "-" is dropped too, giving a name such as
  // "abcdefgh.osk".
  if (name.empty()) return suffix;
  return name + "-" + suffix;
}

}  // namespace

// These characters are invisible, and some, such as U+202E, reverse the order in which a name is
// shown. U+200D is among them, so joined emoji fall apart into single ones.
bool is_format_character(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

// Every type other than "beatmap" gets "osk", an empty or unknown one included.
std::string_view archive_extension(std::string_view content_type) {
  return content_type == "beatmap" ? "osz" : "osk";
}

std::string safe_filename(std::string_view title, std::string_view id,
                          std::string_view content_type) {
  return safe_filename_within(title, id, content_type, 0);
}

std::string subset_file_name(std::string_view title, std::string_view id,
                             const std::vector<std::string>& selection) {
  // Sorting a copy makes the digest independent of the order of selection. Duplicates are kept and
  // do change it.
  std::vector<std::string> sorted = selection;
  std::sort(sorted.begin(), sorted.end());
  digest::Sha256 hash;
  for (const std::string& path : sorted) {
    hash.update(path);
    // The line break marks where a path ends. Without it, "ab" and "c" would hash the same as "a"
    // and "bc".
    hash.update("\n");
  }
  const std::string digits = hash.finish().substr(0, SELECTION_DIGITS);
  // The stem gives up the ".osz" (4 bytes) that the subset name puts back after its suffix.
  std::string stem = safe_filename_within(title, id, "beatmap", SELECTED.size() + SELECTION_DIGITS);
  while (stem.ends_with(".osz")) stem.resize(stem.size() - 4);
  // For the title "Song" and the identifier "abcdefgh12" this gives "Song-abcdefgh-selected-", ten
  // digits and ".osz".
  return stem + std::string(SELECTED) + digits + ".osz";
}

// Only makes a name and creates no file. Each call uses up a number of the shared sequence.
std::string subset_temp_name(std::string_view id) {
  return temp_names::make(temp_names::Form::subset_archive,
                          {.id12 = id12(id), .seq = TEMP_FILE_SEQUENCE.fetch_add(1)});
}

namespace {

// The temporary archive in a folder given by its path or opened already.
template <typename Place>
Result<TempArchive> temp_archive_in(const Place& place, std::string_view id,
                                    std::string_view content_type) {
  const auto renew = [](temp_names::Fields& f) {
    f.ns = temp_names::clock_nanoseconds();
    f.seq = TEMP_FILE_SEQUENCE.fetch_add(1);
  };
  temp_names::Fields fields{.id12 = id12(id), .extension = archive_extension(content_type)};
  // Fills in the time and number for the first name. create_file() receives the same function, so
  // a further attempt can have a fresh name.
  renew(fields);
  QUARN_TRY(temp_names::Created made,
            temp_names::create_file(
                place, temp_names::Form::download_archive, fields, renew, 0666,
                {TEMP_ATTEMPTS, "Could not reserve a unique temporary download file"}));
  return TempArchive{std::move(made.path), std::move(made.fd)};
}

}  // namespace

Result<TempArchive> create_temp_archive(const std::filesystem::path& directory, std::string_view id,
                                        std::string_view content_type) {
  return temp_archive_in(directory, id, content_type);
}

Result<TempArchive> create_temp_archive(const files::OpenedFolder& folder, std::string_view id,
                                        std::string_view content_type) {
  return temp_archive_in(folder, id, content_type);
}

// "Song-abcdefgh.osk" with the number 7 becomes "Song-abcdefgh-7.osk". A name that is too long
// loses the end of its stem, never the number or extension.
std::string numbered_file_name(std::string_view title, std::string_view id,
                               std::string_view content_type) {
  const std::string extension(archive_extension(content_type));
  const std::string name = safe_filename(title, id, content_type);
  const std::string tail = "-" + std::to_string(TEMP_FILE_SEQUENCE.fetch_add(1)) + "." + extension;
  // The stem is cut on a character boundary so that the number and extension still fit.
  const std::string_view stem =
      std::string_view(name).substr(0, name.size() - extension.size() - 1);
  return std::string(text::truncate_at_char_boundary(stem, MAX_FILE_NAME_BYTES - tail.size())) +
         tail;
}

// The file may end up under another name than the one asked for, so callers must go by the
// returned name. Both names are relative to the opened folder.
Result<std::string> publish_without_replacing(const files::OpenedFolder& folder,
                                              const std::string& from, const std::string& to,
                                              std::string_view title, std::string_view id,
                                              std::string_view content_type) {
  std::string name = to;
  for (int attempt = 0;; ++attempt) {
    const auto renamed = files::rename_no_replace(folder.fd.get(), from, name);
    if (renamed) return name;
    // Only a name already taken is worth another try; other errors end the loop at once. The error
    // carries text, so it is compared with the text for EEXIST. The first try counts towards the
    // 64.
    if (renamed.error() != files::errno_text(EEXIST) || attempt + 1 >= TEMP_ATTEMPTS) {
      return fail("Failed to publish verified download", renamed.error().message());
    }
    name = numbered_file_name(title, id, content_type);
  }
}

// Unlike publish_without_replacing(), this replaces an existing destination file, in one step.
// rename() cannot cross file systems, so both paths must be on the same one.
Status publish_verified_file(const std::filesystem::path& source,
                             const std::filesystem::path& destination) {
  if (std::rename(source.c_str(), destination.c_str()) != 0)
    return fail("Failed to publish verified download", files::last_error_text());
  return ok();
}

}  // namespace quarn::share_download
