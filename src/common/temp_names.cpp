#include "quarn/common/temp_names.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <regex>
#include <vector>

#include "quarn/common/test_switches.hpp"

namespace quarn::temp_names {
namespace {
namespace fs = std::filesystem;

// The table. Placeholders: {pid} {seq} {ns} {id12} {name} {ext} {random}.
struct Entry {
  Form form;
  std::string_view pattern;
};

constexpr std::array<Entry, 14> TABLE = {{
    {Form::download_archive, ".tolvek-{id12}-{pid}-{ns}-{seq}.{ext}"},
    {Form::subset_archive, ".tolvek-subset-{id12}-{seq}.osz"},
    {Form::stable_map, ".tolvek-map-{pid}-{seq}"},
    {Form::stable_skin, ".quarn-skin-{pid}-{seq}"},
    {Form::import_part, ".{name}.{pid}-{seq}.tolvek-part"},
    {Form::lazer_copy, ".quarn-{pid}-{seq}.part"},
    {Form::sibling, ".{name}.{pid}.{seq}.tmp"},
    {Form::share_stage, "tolvek-import-{pid}-{seq}-{random}"},
    {Form::lazer_stage, "tolvek-lazer-import-{pid}-{seq}-{random}"},
    {Form::catalog_stage, "quarn-catalog-import-{pid}-{seq}-{random}"},
    {Form::package_file, ".tolvek-{pid}-{ns}.tmp"},
    {Form::package_retry, ".tolvek-{pid}-{ns}-{seq}.tmp"},
    {Form::subset_cut, ".tolvek-{pid}-{ns}-{seq}.tmp.osz"},
    {Form::settings_backup, ".quarn-backup-{pid}-{seq}.tmp"},
}};

std::string_view pattern_of(Form form) {
  for (const Entry& e : TABLE) {
    if (e.form == form) return e.pattern;
  }
  return {};
}

// Calls `literal` for each run of plain text and `field` for each placeholder, in order.
template <typename Literal, typename Field>
void walk(std::string_view pattern, Literal literal, Field field) {
  while (!pattern.empty()) {
    const auto open = pattern.find('{');
    if (open != 0) {
      literal(pattern.substr(0, open));
      if (open == std::string_view::npos) return;
      pattern.remove_prefix(open);
    }
    const auto close = pattern.find('}');
    field(pattern.substr(1, close - 1));
    pattern.remove_prefix(close + 1);
  }
}

// One regular expression per form, capturing its numbers; the process id's group, if any.
struct Matcher {
  std::regex expression;
  int pid_group = 0;
};

const std::vector<Matcher>& matchers() {
  static const std::vector<Matcher> built = [] {
    std::vector<Matcher> out;
    for (const Entry& e : TABLE) {
      std::string text;
      int groups = 0;
      int pid_group = 0;
      walk(
          e.pattern,
          [&](std::string_view literal) {
            for (const char c : literal) {
              if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
                text += '\\';
              text += c;
            }
          },
          [&](std::string_view field) {
            if (field == "pid") {
              text += "([1-9][0-9]{0,9})";
              pid_group = ++groups;
            } else if (field == "seq" || field == "ns") {
              text += "(0|[1-9][0-9]{0,19})";
              ++groups;
            } else if (field == "id12") {
              text += "[0-9A-Fa-f]{12}";
            } else if (field == "name") {
              text += "[^/]+";
            } else if (field == "ext") {
              text += "(?:osz|osk)";
            } else if (field == "random") {
              text += "[A-Za-z0-9]{6}";
            }
          });
      out.push_back({std::regex(text, std::regex::ECMAScript | std::regex::optimize), pid_group});
    }
    return out;
  }();
  return built;
}

bool fits_u64(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

// Whether the name in `dir` still names the entry behind fd: a sweep may have removed it
// between its creation and its lock.
bool still_there(int dir, const fs::path& name, int fd) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Makes one entry, or none with errno set.
using Maker = std::function<std::optional<Created>(const files::FolderEntry& entry)>;

Result<Created> create_locked(const files::FolderEntry& folder, const Names& names,
                              Attempts attempts, const Maker& make_entry) {
  for (int attempt = 0; attempt < attempts.count; ++attempt) {
    auto made = make_entry(folder.child(names(attempt)));
    if (!made) {
      if (errno == EEXIST) continue;
      return fail(files::last_error_text());
    }
    // The name made, which mkdtemp chooses itself.
    const fs::path made_at = folder.child(made->path.filename()).at;
    // Nobody else can hold the lock of a name just made, unless a sweep found it first; then
    // it is gone or going, and the next name is taken.
    bool locked = true;
    while (::flock(made->fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      locked = false;
      if (errno == EWOULDBLOCK) break;
      // Locks are not to be had here: nothing made would be safe from a sweep.
      const std::string error = files::last_error_text();
      struct stat st {};
      const bool folder_made = ::fstat(made->fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
      made->fd.reset();
      ::unlinkat(folder.dir, made_at.c_str(), folder_made ? AT_REMOVEDIR : 0);
      return fail(error);
    }
    if (locked && still_there(folder.dir, made_at, made->fd.get())) return std::move(*made);
  }
  if (!attempts.exhausted.empty()) return fail(std::string(attempts.exhausted));
  return fail(files::errno_text(EEXIST));
}

// The names of a form: the fields as given first, then as `renew` makes them.
Names names_of(Form form, Fields fields, const Renew& renew) {
  return [form, fields, &renew](int attempt) mutable {
    if (attempt > 0) renew(fields);
    return make(form, fields);
  };
}

}  // namespace

std::string make(Form form, const Fields& fields) {
  std::string out;
  walk(
      pattern_of(form), [&](std::string_view literal) { out += literal; },
      [&](std::string_view field) {
        if (field == "pid") {
          out += std::to_string(::getpid());
        } else if (field == "seq") {
          out += std::to_string(fields.seq);
        } else if (field == "ns") {
          out += std::to_string(fields.ns);
        } else if (field == "id12") {
          out += fields.id12;
        } else if (field == "name") {
          out += fields.name;
        } else if (field == "ext") {
          out += fields.extension;
        } else if (field == "random") {
          out += "XXXXXX";
        }
      });
  return out;
}

std::optional<std::uint64_t> maker_of(std::string_view name, Form form) {
  std::size_t index = 0;
  while (index < TABLE.size() && TABLE[index].form != form) ++index;
  if (index == TABLE.size()) return std::nullopt;
  const Matcher& matcher = matchers()[index];
  std::cmatch match;
  if (!std::regex_match(name.data(), name.data() + name.size(), match, matcher.expression))
    return std::nullopt;
  // The digits are checked by the expression, their size here.
  for (std::size_t group = 1; group < match.size(); ++group) {
    if (!fits_u64(std::string_view(match[group].first, match[group].second))) return std::nullopt;
  }
  if (matcher.pid_group == 0) return 0;
  const std::string_view digits(match[matcher.pid_group].first, match[matcher.pid_group].second);
  std::uint64_t pid = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (pid > INT_MAX) return std::nullopt;
  return pid;
}

std::uint64_t clock_nanoseconds() {
  if (const auto fixed = test_build::fixed_temp_name_clock()) {
    return static_cast<std::uint64_t>(*fixed);
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

bool lock_if_free(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

namespace {

Maker make_file(int access, mode_t mode) {
  return [access, mode](const files::FolderEntry& entry) -> std::optional<Created> {
    files::Fd fd = files::create_new(entry, access, mode);
    if (!fd) return std::nullopt;
    return Created{entry.path, std::move(fd)};
  };
}

std::optional<Created> make_folder(const files::FolderEntry& entry) {
  std::string at = entry.at.string();
  if (at.ends_with("XXXXXX")) {
    // mkdtemp knows no folder descriptor; the name it picks is tried with mkdirat.
    if (entry.dir != AT_FDCWD) {
      errno = EINVAL;
      return std::nullopt;
    }
    if (::mkdtemp(at.data()) == nullptr) return std::nullopt;
  } else if (::mkdirat(entry.dir, at.c_str(), 0700) != 0) {
    return std::nullopt;
  }
  files::Fd fd(::openat(entry.dir, at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    // Gone before it could be opened and locked: another copy's sweep took the empty folder in
    // that moment. The name is spent like a taken one, and the next is tried.
    if (error == ENOENT) {
      errno = EEXIST;
      return std::nullopt;
    }
    ::unlinkat(entry.dir, at.c_str(), AT_REMOVEDIR);
    errno = error;
    return std::nullopt;
  }
  return Created{entry.path.parent_path() / fs::path(at).filename(), std::move(fd)};
}

}  // namespace

Result<Created> create_file(const files::FolderEntry& folder, const Names& names, int access,
                            mode_t mode, Attempts attempts) {
  return create_locked(folder, names, attempts, make_file(access, mode));
}

Result<Created> create_file(const fs::path& folder, Form form, Fields fields, const Renew& renew,
                            mode_t mode, Attempts attempts) {
  return create_file(files::FolderEntry::of(folder), names_of(form, fields, renew), O_WRONLY, mode,
                     attempts);
}

Result<Created> create_file(const files::OpenedFolder& folder, Form form, Fields fields,
                            const Renew& renew, mode_t mode, Attempts attempts) {
  return create_file(folder.entry(), names_of(form, fields, renew), O_WRONLY, mode, attempts);
}

Result<Created> create_folder(const fs::path& folder, Form form, Fields fields, const Renew& renew,
                              Attempts attempts) {
  return create_locked(files::FolderEntry::of(folder), names_of(form, fields, renew), attempts,
                       make_folder);
}

Result<Created> create_folder(const files::OpenedFolder& folder, Form form, Fields fields,
                              const Renew& renew, Attempts attempts) {
  return create_locked(folder.entry(), names_of(form, fields, renew), attempts, make_folder);
}

}  // namespace quarn::temp_names
