// The archive gate under fuzzing. Every archive the gate accepts is read again by the readings
// of zip_oracle.hpp, written here after other programs; one that reads it differently is a fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/archive/zip.hpp"
#include "zip_oracle.hpp"

namespace {

[[noreturn]] void disagree(const std::string& detail) {
  std::fprintf(stderr, "the gate accepted an archive that %s\n", detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int FD = ::memfd_create("fuzz.osz", MFD_CLOEXEC);
  if (FD < 0 || ::ftruncate(FD, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(FD, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (!quarn::archive::validate_open_file(FD, quarn::archive::ArchiveKind::beatmap)) return 0;

  std::vector<quarn::zip::Entry> entries;
  auto reader = quarn::zip::Reader::open(FD, size);
  if (!reader) disagree("the gate's own reader refuses: " + reader.error().message());
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->next_entry();
    if (!entry) disagree("the gate's own reader refuses: " + entry.error().message());
    entries.push_back(std::move(*entry));
  }
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  if (const auto found = quarn::fuzz::zip_disagreement(file, entries)) disagree(*found);
  return 0;
}
