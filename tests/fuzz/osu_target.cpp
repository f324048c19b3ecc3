// The .osu reader under fuzzing: any bytes are read without a fault, and an accepted file's
// MD5 is the digest of exactly those bytes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/library/indexer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed, so the clean-up at exit can still read it.
  static const std::filesystem::path* const OSU_PATH = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::create_directories(std::filesystem::path(pattern) / "1 Set");
    auto* path = new std::filesystem::path(std::filesystem::path(pattern) / "1 Set" / "map.osu");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(OSU_PATH->parent_path().parent_path(), ignored);
    });
    return path;
  }();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(*OSU_PATH, std::ios::binary | std::ios::trunc) << bytes;
  const auto meta = quarn::indexer::parse_osu_metadata(*OSU_PATH);
  if (meta && meta->md5 != quarn::digest::md5_hex(bytes)) std::abort();
  return 0;
}
