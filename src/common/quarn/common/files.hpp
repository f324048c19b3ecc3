// File helpers: owned descriptors, whole-file reads with a cap, temp-then-rename writes,
// private folders and file identity.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/common/result.hpp"

namespace quarn::files {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Closes it now; false, with errno set, when the close reports that written bytes were lost.
  [[nodiscard]] bool close();

 private:
  int fd_ = -1;
};

// An entry reached from an open folder: `at` names it from the folder `dir` (with AT_FDCWD,
// `at` is its whole path); `path` is the path it is known by, for messages and results.
struct FolderEntry {
  int dir = AT_FDCWD;
  std::filesystem::path at;
  std::filesystem::path path;

  // The entry by its path alone.
  static FolderEntry of(const std::filesystem::path& path) { return {AT_FDCWD, path, path}; }
  // The folder the entry lies in, reached from the same folder.
  FolderEntry parent() const { return {dir, at.parent_path(), path.parent_path()}; }
  // The entry `name` in this one, a folder.
  FolderEntry child(const std::filesystem::path& name) const {
    return {dir, at / name, path / name};
  }
};

// A folder opened once, so that what is made or read in it is reached from its descriptor
// whatever its path names later; the path is kept for messages and results.
struct OpenedFolder {
  Fd fd;
  std::filesystem::path path;

  // The folder itself, from which its entries are reached by their names.
  FolderEntry entry() const { return {fd.get(), {}, path}; }
  FolderEntry entry(const std::filesystem::path& name) const { return entry().child(name); }
};

// Creates the file `entry` exclusively: never opening or replacing what is there already, a
// link included. `access` is O_WRONLY or O_RDWR, with any further flags; the descriptor is
// close-on-exec. Empty when it could not be made, with errno saying why (EEXIST for a taken
// name). Every exclusive creation of the program goes through here.
Fd create_new(const FolderEntry& entry, int access, mode_t mode);

// Removes a folder with everything in it, or a file; true when nothing is left.
bool remove_entry(const std::filesystem::path& path, bool folder);
// The same for the entry `name` in the open folder `dir`, reached only through descriptors:
// no link on the way is followed, so nothing outside the entry is removed.
bool remove_entry(int dir, const std::filesystem::path& name, bool folder);

// A second descriptor of the same open file (close-on-exec); none when it cannot be had.
Fd duplicate(int fd);

// A temporary folder (or file) that is removed when dropped unless it was kept (given its final
// name, say). It may hold the descriptor it was made with, which holds its lock as its
// maker's work; the entry is removed before the descriptor closes, so no sweep sees it free.
template <bool Folder>
class TempEntry {
 public:
  TempEntry() = default;
  explicit TempEntry(std::filesystem::path path, Fd fd = Fd()) noexcept
      : at_(path), path_(std::move(path)), fd_(std::move(fd)) {}
  // One made in an open folder, removed by its name there: a link put in that folder's place
  // meanwhile leads the removal nowhere else.
  TempEntry(const OpenedFolder& parent, std::filesystem::path path, Fd fd)
      : TempEntry(parent.entry(path.filename()), std::move(fd)) {
    path_ = std::move(path);
  }
  // One reached from an open folder (or by its path, with AT_FDCWD), removed the same way.
  TempEntry(const FolderEntry& entry, Fd fd)
      : at_(entry.at), path_(entry.path), fd_(std::move(fd)) {
    if (entry.dir != AT_FDCWD) {
      parent_ = duplicate(entry.dir);
      in_parent_ = true;
    }
  }
  ~TempEntry() { (void)remove(); }
  TempEntry(TempEntry&& other) noexcept
      : at_(std::exchange(other.at_, {})),
        path_(std::exchange(other.path_, {})),
        fd_(std::move(other.fd_)),
        parent_(std::move(other.parent_)),
        in_parent_(other.in_parent_) {}
  TempEntry& operator=(TempEntry&& other) noexcept {
    if (this != &other) {
      (void)remove();
      at_ = std::exchange(other.at_, {});
      path_ = std::exchange(other.path_, {});
      fd_ = std::move(other.fd_);
      parent_ = std::move(other.parent_);
      in_parent_ = other.in_parent_;
    }
    return *this;
  }
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Its name in the folder it was made in; its whole path when it was made by path.
  const std::filesystem::path& at() const { return at_; }
  const Fd& fd() const { return fd_; }
  // Closes its descriptor (and lets go of the lock it holds), the entry staying as it is.
  [[nodiscard]] bool close_fd() { return fd_.close(); }
  // Removes it now; true when nothing is left.
  bool remove() {
    if (at_.empty()) return true;
    const bool gone =
        in_parent_ ? remove_entry(parent_.get(), at_, Folder) : remove_entry(at_, Folder);
    keep();
    return gone;
  }
  // Leaves it where it is.
  void keep() {
    at_.clear();
    path_.clear();
    fd_.reset();
    parent_.reset();
  }

 private:
  std::filesystem::path at_;  // from parent_ when in_parent_, else the whole path
  std::filesystem::path path_;
  Fd fd_;
  Fd parent_;
  bool in_parent_ = false;
};
using TempDir = TempEntry<true>;
using TempFile = TempEntry<false>;

// The system's text for errno.
std::string errno_text(int error);
std::string last_error_text();

Result<Fd> open_read(const std::filesystem::path& path);

// Reads a whole regular file; fails for anything else (without waiting on a FIFO), and with
// ErrorKind::too_large when it exceeds max_bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// The same for a file opened already.
Result<std::string> read_open_file(Fd fd, std::uint64_t max_bytes);

// Writes every byte, going on after short writes and interruptions; fails with the system's
// text.
Status write_all(int fd, std::string_view bytes);

// Starts the disk on a file being written, a step of bytes at a time, so that the flush at its
// end mostly finds them written. Only a hint: a refusal leaves the work to that flush.
class Writeback {
 public:
  static constexpr std::uint64_t STEP = std::uint64_t{8} << 20;
  // `written` bytes of the file are written; `ended` when that is all of them.
  void after(int fd, std::uint64_t written, bool ended);

 private:
  std::uint64_t started_ = 0;  // bytes whose writeback has been started
};

// Writes bytes under a hidden temporary name beside the target, flushes, then renames it over
// the target.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Writes bytes to a new file that must not exist yet (O_EXCL), flushed.
Status write_file_exclusive(const std::filesystem::path& target, std::string_view bytes);

// Creates the folder and the folders above it that are missing; one that is there is kept.
Status create_folders(const std::filesystem::path& path);

// Creates a folder that must not exist yet, mode 0700.
Status create_private_dir(const std::filesystem::path& path);

// The process's file-mode creation mask, read without changing it (another thread may be
// creating files); 022 when the system does not say.
mode_t creation_mask();

// The mode a plain mkdir gives a folder (0777 less the mask), for a folder made private while
// it was filled and handed over once complete. Never follows a link.
Status give_plain_folder_mode(const std::filesystem::path& path);
Status give_plain_folder_mode(int folder);

// A new folder "{prefix}{six random characters}" inside parent, made exclusively with mode 0700
// (mkdtemp), so its name cannot be foreseen in a shared temporary folder.
Result<std::filesystem::path> create_private_temp_dir(const std::filesystem::path& parent,
                                                      std::string_view prefix);

// "{st_dev}:{st_ino}".
std::string identity_of(dev_t device, ino_t inode);
Result<std::string> file_identity(const std::filesystem::path& path, bool follow_links = false);

bool is_directory(const std::filesystem::path& path);

// Whether a path is too long for the system to open it by its name. Reached through
// descriptors, such a path can still be read; readers that hand their paths on to others, who
// open them by name, refuse it as an open by that name would.
inline bool beyond_path_max(const std::filesystem::path& path) {
  return path.native().size() >= PATH_MAX;
}

// Whether `path` is `folder` or lies below it, compared component by component (both are
// taken as given: canonicalise them first).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);
bool exists_no_follow(const std::filesystem::path& path);
bool exists_no_follow(int dir, const std::filesystem::path& path);

// One entry of a folder listing: its name and the type the listing gave (a DT_* value,
// DT_UNKNOWN where the file system does not say).
struct ListedEntry {
  std::string name;
  unsigned char type = 0;
};

struct ListingOptions {
  // 0: an entry that cannot be read fails the listing with the system's text. Above 0:
  // such entries are left out, and this many in a row end the listing as if it were complete.
  int unreadable_ends_after = 0;
#ifdef QUARN_TEST_BUILD
  // While the count is positive, each entry read (other than "." and "..") is lost as an
  // unreadable one, and the count goes down by one.
  std::atomic<int>* unreadable_entries_for_tests = nullptr;
#endif
};

// The entries of a folder other than "." and "..", sorted by name bytes. The first form
// takes over an open descriptor of the folder; the second opens it, following links.
Result<std::vector<ListedEntry>> sorted_entries(Fd folder, const ListingOptions& options = {});
Result<std::vector<ListedEntry>> sorted_entries(const std::filesystem::path& folder,
                                                const ListingOptions& options = {});
// The same for a folder open as `folder`, which stays open (read to its end); an entry that
// cannot be read fails the listing.
Result<std::vector<ListedEntry>> sorted_entries_of(int folder);

// Renames without replacing an existing target (renameat2 RENAME_NOREPLACE).
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same for two names in one open folder.
Status rename_no_replace(int dir, const std::filesystem::path& from,
                         const std::filesystem::path& to);

}  // namespace quarn::files
