/*
 * Finds the user's folders from the environment first, with the home folder falling back to the
 * password database and the data folders built on the home folder.
 */
#include "quarn/platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quarn::platform {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // getpwuid_r keeps the strings that entry points to in this buffer, so it must live until the
  // path has been copied out.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return fail("Could not determine the home folder");
}

Result<std::filesystem::path> roaming_app_data_dir() {
  // Only an absolute value counts; a relative one such as "data" is passed over as if the variable
  // were unset.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return std::filesystem::path(data);
  }
  auto home = home_dir();
  if (!home) return fail("Could not determine the application data folder");
  return *home / ".local" / "share";
}

Result<std::filesystem::path> local_app_data_dir() {
  return roaming_app_data_dir();
}

}  // namespace quarn::platform
