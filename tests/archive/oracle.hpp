// The reference tools (zip, unzip, Python's zipfile) run on files the tests made.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quarn::test {

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The exit code of a shell command whose output is thrown away.
inline int run_quiet(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// What a shell command writes to its standard output.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline bool unzip_accepts(const std::filesystem::path& archive) {
  return run_quiet("unzip -tq " + shell_quote(archive.string())) == 0;
}

inline bool python_zipfile_accepts(const std::filesystem::path& archive) {
  return run_quiet(
             "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
             "sys.exit(0 if z.testzip() is None else 1)' " +
             shell_quote(archive.string())) == 0;
}

}  // namespace quarn::test
