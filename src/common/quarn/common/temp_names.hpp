// The program's temporary names, one table that both makes them and recognises them, and the
// exclusive creation of entries under them. An entry made here is locked (flock) by its maker
// for as long as the maker holds its descriptor, so whether an entry is still someone's work
// is told by the lock, never by the process id in its name: ids are reused, and in a
// container every run may have the same one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/common/files.hpp"
#include "quarn/common/result.hpp"

namespace quarn::temp_names {

enum class Form : std::uint8_t {
  download_archive,  // ".tolvek-{id12}-{pid}-{ns}-{seq}.{osz|osk}", a download's body
  subset_archive,    // ".tolvek-subset-{id12}-{seq}.osz", the difficulties cut from it
  stable_map,        // ".tolvek-map-{pid}-{seq}", a beatmap set being extracted
  stable_skin,       // ".quarn-skin-{pid}-{seq}", a skin being extracted
  import_part,       // ".{name}.{pid}-{seq}.tolvek-part", an archive copied by an import
  lazer_copy,        // ".quarn-{pid}-{seq}.part", a copy in a lazer "Imports" folder
  sibling,           // ".{name}.{pid}.{seq}.tmp", a file written and renamed over its name
  share_stage,       // "tolvek-import-{pid}-{seq}-{random}", a share import's staging folder
  lazer_stage,       // "tolvek-lazer-import-{pid}-{seq}-{random}"
  catalog_stage,     // "quarn-catalog-import-{pid}-{seq}-{random}"
  package_file,      // ".tolvek-{pid}-{ns}.tmp", a package before it takes its name
  package_retry,     // ".tolvek-{pid}-{ns}-{seq}.tmp", the same when that name was taken
  subset_cut,        // ".tolvek-{pid}-{ns}-{seq}.tmp.osz", a difficulty subset being written
  settings_backup,   // ".quarn-backup-{pid}-{seq}.tmp"
};

// What a name is made of; the process id is always this process's.
struct Fields {
  std::string_view id12{};       // 12 hexadecimal digits
  std::string_view name{};       // a file name (import_part, sibling)
  std::string_view extension{};  // "osz" or "osk" (download_archive)
  std::uint64_t seq = 0;
  std::uint64_t ns = 0;
};

// The name of the form with these fields. A form with a random part ends in "XXXXXX", for
// mkdtemp to fill.
[[nodiscard]] std::string make(Form form, const Fields& fields);

// The maker's process id when `name` is exactly of the form: every number in plain decimal
// (no sign, no leading zero), the process id from 1 to INT_MAX. 0 for a form without one.
[[nodiscard]] std::optional<std::uint64_t> maker_of(std::string_view name, Form form);

// Nanoseconds since the Unix epoch by the system clock, 0 before it: the one clock the
// temporary names read (a test build may fix it).
[[nodiscard]] std::uint64_t clock_nanoseconds();

// Tries to take the lock of an entry made here: true when no one holds it (the lock is then
// held through `fd` until it is closed).
[[nodiscard]] bool lock_if_free(int fd);

// A new entry: its path and a descriptor that holds its lock. A folder's descriptor is opened
// O_RDONLY | O_DIRECTORY; a file's O_WRONLY.
struct Created {
  std::filesystem::path path;
  files::Fd fd;
};

// Gives an attempt's fields the next sequence value (and whatever else changes).
using Renew = std::function<void(Fields&)>;

// Creates `folder / make(form, fields)` exclusively and locks it. A name that is taken (or
// was swept away before its lock was taken) is given up for the next one `renew` makes, at
// most `attempts` times in all; after that the failure is `exhausted`, or the system's text
// for a taken name when that is empty. Other failures end it with the system's text. A file
// gets `mode`, a folder 0700.
struct Attempts {
  int count = 64;
  std::string_view exhausted;
};
[[nodiscard]] Result<Created> create_file(const std::filesystem::path& folder, Form form,
                                          Fields fields, const Renew& renew, mode_t mode = 0666,
                                          Attempts attempts = {});
[[nodiscard]] Result<Created> create_folder(const std::filesystem::path& folder, Form form,
                                            Fields fields, const Renew& renew,
                                            Attempts attempts = {});
// The same in an open folder, by names relative to its descriptor (a form ending in random
// characters excepted).
[[nodiscard]] Result<Created> create_file(const files::OpenedFolder& folder, Form form,
                                          Fields fields, const Renew& renew, mode_t mode = 0666,
                                          Attempts attempts = {});
[[nodiscard]] Result<Created> create_folder(const files::OpenedFolder& folder, Form form,
                                            Fields fields, const Renew& renew,
                                            Attempts attempts = {});

// The names an exclusive creation tries, from attempt 0.
using Names = std::function<std::string(int attempt)>;
// What the forms above come to: the file `folder.child(names(n))` for the first attempt n that
// is free, opened with `access` (O_WRONLY or O_RDWR) and locked.
[[nodiscard]] Result<Created> create_file(const files::FolderEntry& folder, const Names& names,
                                          int access, mode_t mode, Attempts attempts);

}  // namespace quarn::temp_names
