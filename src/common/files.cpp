/*
 * Wraps Linux file and folder calls and reports a failed call through Result, Status or bool,
 * mostly with the text of errno. Descriptors travel in Fd, which closes what it still holds, so
 * early returns do not leak them. The two file writers share one path: create a new file,
 * write_all, fsync, and only then keep. The listing functions return names in byte order, and
 * remove_tree builds on them to empty a folder through descriptors instead of paths.
 */
#include "quarn/common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "quarn/common/temp_names.hpp"

namespace quarn::files {

Fd::~Fd() {
  reset();
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Unlike reset, this reports whether the close worked, which is where some filesystems first show
// a failed write. Ownership is given up beforehand so the destructor cannot close the same number
// again. Holding nothing counts as success.
bool Fd::close() {
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

bool remove_entry(const std::filesystem::path& path, bool folder) {
  if (!folder) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  std::error_code ec;
  // remove_all takes a link as itself.
  std::filesystem::remove_all(path, ec);
  return !ec && !exists_no_follow(path);
}

namespace {

bool remove_tree(int dir, const char* name) {
  // Whatever is not a folder, a link put in the folder's place included, is only unlinked.
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
  // Linux answers EISDIR when an unlink meets a folder; any other error means the entry stays.
  if (errno != EISDIR) return false;
  // O_NOFOLLOW makes the open fail if a link has taken the folder's place since the unlink, so the
  // descent does not go through it.
  const Fd folder(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ENOENT;
  // The listing takes over the descriptor it is given, so it gets a duplicate; folder must stay
  // open for the calls on its children.
  const auto entries = sorted_entries(duplicate(folder.get()));
  bool emptied = entries.has_value();
  if (entries) {
    // The recursive call stands before "&& emptied" so that the remaining entries are still tried
    // after one has failed.
    for (const auto& entry : *entries)
      emptied = remove_tree(folder.get(), entry.name.c_str()) && emptied;
  }
  return (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && emptied;
}

}  // namespace

bool remove_entry(int dir, const std::filesystem::path& name, bool folder) {
  if (dir < 0) return false;
  if (!folder) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
  return remove_tree(dir, name.c_str());
}

Fd create_new(const FolderEntry& entry, int access, mode_t mode) {
  // O_EXCL makes the call fail if the name exists, even as a dangling link, so a returned file was
  // newly made by this call.
  return Fd(::openat(entry.dir, entry.at.c_str(),
                     access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

Fd duplicate(int fd) {
  // Sets close-on-exec in the same step, which plain dup does not. The copy shares its read offset
  // with the original.
  return Fd(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

std::string errno_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string last_error_text() {
  return errno_text(errno);
}

Result<Fd> open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_error_text());
  return Fd(fd);
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK so that a FIFO or device at the path cannot hold the open; regular files
  // ignore the flag.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(last_error_text());
  return read_open_file(std::move(fd), max_bytes);
}

// Reads from the descriptor's current offset to the end and closes it on return, since fd is held
// by value. The cap is applied to the bytes read and not to st_size, so a file that grows
// meanwhile is still held to it.
Result<std::string> read_open_file(Fd fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error_text());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    if (n == 0) break;
    // With max_bytes 10, 10 bytes pass and 11 fail. Checking before the append keeps out from
    // growing past the cap.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail(ErrorKind::too_large,
                  "file is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// write may take only part of the bytes, so the loop drops what was taken and goes on: if 60 of
// 100 are written, the next call gets the last 40.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Nudges the kernel to start writing out the range since the last call, once at least STEP bytes
// have gathered or, when ended is set, for any smaller rest. It does not wait for the data to land
// and ignores errors, so it cannot stand in for fsync. written must not be below started_, or the
// unsigned subtraction wraps.
void Writeback::after(int fd, std::uint64_t written, bool ended) {
  if (written - started_ < STEP && !(ended && written > started_)) return;
  (void)::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(written - started_),
                          SYNC_FILE_RANGE_WRITE);
  started_ = written;
}

// Readers of target see either the old content or the whole new one, because the bytes go to a
// sibling file that is then renamed over it. A sibling shares the target's folder, as rename
// cannot cross filesystems. The atomic counter gives concurrent writers in this process different
// numbers.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> COUNTER{0};
  const std::string name = target.filename().string();
  QUARN_TRY(temp_names::Created made,
            temp_names::create_file(
                target.parent_path(), temp_names::Form::sibling,
                {.name = name, .seq = COUNTER.fetch_add(1)},
                [](temp_names::Fields& f) { f.seq = COUNTER.fetch_add(1); }, 0644));
  TempFile temp(std::move(made.path), std::move(made.fd));
  QUARN_TRY_STATUS(write_all(temp.fd().get(), bytes));
  // Synced before the rename, so that a crash cannot leave target naming a file whose data never
  // reached the disk.
  if (::fsync(temp.fd().get()) != 0) return fail(last_error_text());
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(last_error_text());
  temp.keep();
  return ok();
}

// Writes at target itself, so others can see it half written, and fails if the name is already
// taken.
Status write_file_exclusive(const std::filesystem::path& target, std::string_view bytes) {
  Fd fd = create_new(FolderEntry::of(target), O_WRONLY, 0644);
  if (!fd) return fail(last_error_text());
  TempFile written(target, std::move(fd));
  QUARN_TRY_STATUS(write_all(written.fd().get(), bytes));
  if (::fsync(written.fd().get()) != 0) return fail(last_error_text());
  written.keep();
  return ok();
}

Status create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(errno_text(ec.value()));
  return ok();
}

// Unlike create_folders, this fails with EEXIST when the path is already there, so success means
// the folder is new.
Status create_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail(last_error_text());
  return ok();
}

mode_t creation_mask() {
  // Linux reports the mask in /proc; umask() itself would have to change it to read it.
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  char line[256];
  mode_t mask = 022;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    // The value is octal, so "Umask: 0022" gives 022. If no such line is found, the common default
    // 022 stands.
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

Status give_plain_folder_mode(const std::filesystem::path& path) {
  // fchmodat cannot refuse links on Linux; an O_NOFOLLOW descriptor of the folder can.
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(last_error_text());
  return give_plain_folder_mode(folder.get());
}

Status give_plain_folder_mode(int folder) {
  // fchmod does not apply the process mask, so it is taken off by hand: 0777 with mask 022 gives
  // 0755.
  if (::fchmod(folder, 0777 & ~creation_mask()) != 0) return fail(last_error_text());
  return ok();
}

Result<std::filesystem::path> create_private_temp_dir(const std::filesystem::path& parent,
                                                      std::string_view prefix) {
  // mkdtemp overwrites the six X in place, so pattern holds the real name afterwards. The folder
  // is made with mode 0700.
  std::string pattern = (parent / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail(last_error_text());
  return std::filesystem::path(pattern);
}

// Inode numbers repeat across devices, so both are needed: device 2049 and inode 131 give
// "2049:131".
std::string identity_of(dev_t device, ino_t inode) {
  return std::to_string(static_cast<unsigned long long>(device)) + ":" +
         std::to_string(static_cast<unsigned long long>(inode));
}

Result<std::string> file_identity(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(last_error_text());
  return identity_of(st.st_dev, st.st_ino);
}

// Compares whole components, so /a/bc is not within /a/b, while a folder is within itself. Only
// the text counts: links and ".." are not resolved.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator shows up as an empty last component.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool is_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const std::filesystem::path& path) {
  return exists_no_follow(AT_FDCWD, path);
}

// Looks at a link itself, so a dangling one exists. A lookup that fails for another reason, such
// as no permission on a parent, also gives false.
bool exists_no_follow(int dir, const std::filesystem::path& path) {
  struct stat st {};
  return ::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

bool is_dot_entry(std::string_view name) {
  return name == "." || name == "..";
}

// readdir, with errno 0 at the end of the folder and set when an entry could not be read.
const dirent* read_entry(DIR* dir, [[maybe_unused]] const ListingOptions& options) {
  // readdir leaves errno alone at the end of a folder, so a stale value would pass for a read
  // error.
  errno = 0;
  const dirent* entry = ::readdir(dir);
#ifdef QUARN_TEST_BUILD
  if (entry != nullptr && !is_dot_entry(entry->d_name) &&
      options.unreadable_entries_for_tests != nullptr &&
      options.unreadable_entries_for_tests->load() > 0) {
    --*options.unreadable_entries_for_tests;
    errno = EIO;
    return nullptr;
  }
#endif
  return entry;
}

}  // namespace

Result<std::vector<ListedEntry>> sorted_entries(Fd folder, const ListingOptions& options) {
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return fail(last_error_text());
  // The stream owns the descriptor now and closedir will close it. Released any earlier, it would
  // leak when fdopendir fails.
  folder.release();
  std::vector<ListedEntry> entries;
  int failed_in_a_row = 0;
  for (;;) {
    const dirent* entry = read_entry(dir, options);
    if (entry == nullptr) {
      const int error = errno;
      if (error == 0) break;
      if (options.unreadable_ends_after <= 0) {
        ::closedir(dir);
        return fail(errno_text(error));
      }
      // Only failures in a row count. With a limit of 3, two failures and a good entry start again
      // from 0, while a third failure in a row ends the listing with success and the entries
      // gathered so far.
      if (++failed_in_a_row == options.unreadable_ends_after) break;
      continue;
    }
    failed_in_a_row = 0;
    const std::string_view name(entry->d_name);
    if (!is_dot_entry(name)) entries.push_back(ListedEntry{std::string(name), entry->d_type});
  }
  ::closedir(dir);
  // std::string compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

// Leaves folder open and reads from its current offset, so a descriptor already read to its end
// yields an empty list.
Result<std::vector<ListedEntry>> sorted_entries_of(int folder) {
  // Kept by the thread: a walk lists thousands of small folders, and a stream of its own for
  // each (what fdopendir makes) costs a duplicate descriptor, status queries and a fresh
  // buffer every time.
  alignas(dirent64) thread_local char buffer[32 * 1024];
  thread_local std::string names;
  struct Name {
    // Offsets and not views, because names may move its storage as it grows.
    std::size_t at, size;
    unsigned char type;
  };
  thread_local std::vector<Name> listed;
  names.clear();
  listed.clear();
  for (;;) {
    const ssize_t n = ::getdents64(folder, buffer, sizeof buffer);
    if (n < 0) return fail(last_error_text());
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Records vary in length, and the step must come before the dot check, whose continue would
      // otherwise meet the same record forever.
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (is_dot_entry(name)) continue;
      listed.push_back({names.size(), name.size(), entry->d_type});
      names += name;
    }
  }
  const auto name_of = [](const Name& n) { return std::string_view(names).substr(n.at, n.size); };
  // string_view compares as unsigned bytes.
  std::sort(listed.begin(), listed.end(),
            [&](const Name& a, const Name& b) { return name_of(a) < name_of(b); });
  std::vector<ListedEntry> entries;
  entries.reserve(listed.size());
  for (const Name& n : listed) entries.push_back(ListedEntry{std::string(name_of(n)), n.type});
  return entries;
}

Result<std::vector<ListedEntry>> sorted_entries(const std::filesystem::path& folder,
                                                const ListingOptions& options) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(last_error_text());
  return sorted_entries(std::move(fd), options);
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace(AT_FDCWD, from, to);
}

Status rename_no_replace(int dir, const std::filesystem::path& from,
                         const std::filesystem::path& to) {
  // The kernel checks and renames in one step, failing with EEXIST if the new name exists, so
  // nothing can appear there between a check and the rename.
  constexpr unsigned RENAME_NOREPLACE_FLAG = 1;
  if (::syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE_FLAG) != 0) {
    return fail(last_error_text());
  }
  return ok();
}

}  // namespace quarn::files
