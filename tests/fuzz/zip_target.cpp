// The archive gate under fuzzing. Every archive the gate accepts is read again by two readers
// written here after other programs: one lists the central directory as Python's zipfile does,
// one walks the local headers from the start of the file as a streaming extractor does. An
// entry that either finds where the gate found none, or names differently, is a fault.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/archive/zip.hpp"
#include "quarn/common/text.hpp"

namespace {

using namespace std::string_view_literals;

std::uint64_t le(std::string_view b, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  }
  return value;
}

struct Found {
  std::uint64_t offset;
  std::string name;
};

// Python 3.11's reading: the end record taken as it takes it (the last signature in the tail,
// whatever its comment length), a ZIP64 record looked for right before the locator, the
// directory walked by its declared size, offsets shifted by the bytes in front of the
// directory, names decoded by the UTF-8 flag (else code page 437) and cut at a NUL. nullopt
// when it refuses the archive.
std::optional<std::vector<Found>> python_listing(std::string_view file) {
  const std::size_t n = file.size();
  if (n < 22) return std::nullopt;
  std::size_t end_at = 0;
  if (file.substr(n - 22, 4) == "PK\x05\x06"sv && le(file, n - 2, 2) == 0) {
    end_at = n - 22;
  } else {
    const std::size_t first = n > 65536 + 22 ? n - 65536 - 22 : 0;
    const std::size_t at = file.rfind("PK\x05\x06"sv);
    if (at == std::string_view::npos || at < first || at + 22 > n) return std::nullopt;
    end_at = at;
  }
  std::int64_t directory_size = static_cast<std::int64_t>(le(file, end_at + 12, 4));
  std::int64_t directory_offset = static_cast<std::int64_t>(le(file, end_at + 16, 4));
  bool zip64 = false;
  if (end_at >= 20 && file.substr(end_at - 20, 4) == "PK\x06\x07"sv) {
    if (le(file, end_at - 16, 4) != 0 || le(file, end_at - 4, 4) > 1) return std::nullopt;
    if (end_at < 76) return std::nullopt;
    const std::string_view end64 = file.substr(end_at - 76, 56);
    if (end64.substr(0, 4) == "PK\x06\x06"sv) {
      const std::uint64_t size64 = le(end64, 40, 8);
      const std::uint64_t offset64 = le(end64, 48, 8);
      if (size64 > (1ull << 62) || offset64 > (1ull << 62)) return std::nullopt;
      directory_size = static_cast<std::int64_t>(size64);
      directory_offset = static_cast<std::int64_t>(offset64);
      zip64 = true;
    }
  }
  std::int64_t concat = static_cast<std::int64_t>(end_at) - directory_size - directory_offset;
  if (zip64) concat -= 76;
  const std::int64_t start = directory_offset + concat;
  if (start < 0) return std::nullopt;
  const std::string_view directory =
      static_cast<std::uint64_t>(start) >= n
          ? std::string_view()
          : file.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(directory_size));

  std::vector<Found> found;
  std::int64_t total = 0;
  std::size_t pos = 0;
  auto take = [&](std::size_t count) {
    const std::string_view out = directory.substr(std::min(pos, directory.size()), count);
    pos = std::min(directory.size(), pos + count);
    return out;
  };
  while (total < directory_size) {
    const std::string_view record = take(46);
    if (record.size() != 46 || record.substr(0, 4) != "PK\x01\x02"sv) return std::nullopt;
    const std::size_t name_size = le(record, 28, 2);
    const std::size_t extra_size = le(record, 30, 2);
    const std::size_t comment_size = le(record, 32, 2);
    const std::string raw(take(name_size));
    std::string_view extra = take(extra_size);
    take(comment_size);
    if (static_cast<unsigned char>(record[6]) > 63) return std::nullopt;
    std::string name;
    if (le(record, 8, 2) & 0x0800) {
      if (!quarn::text::is_valid_utf8(raw)) return std::nullopt;
      name = raw;
    } else {
      name = quarn::zip::decode_cp437(raw);
    }
    if (const auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    std::uint64_t compressed = le(record, 20, 4);
    std::uint64_t size = le(record, 24, 4);
    std::uint64_t offset = le(record, 42, 4);
    while (extra.size() >= 4) {
      const std::size_t tag = le(extra, 0, 2);
      const std::size_t length = le(extra, 2, 2);
      if (length + 4 > extra.size()) return std::nullopt;
      if (tag == 1) {
        std::string_view data = extra.substr(4, length);
        for (std::uint64_t* field : {&size, &compressed, &offset}) {
          const bool saturated =
              field == &size ? (size == 0xFFFFFFFF || size == ~0ull) : *field == 0xFFFFFFFF;
          if (!saturated) continue;
          if (data.size() < 8) return std::nullopt;
          *field = le(data, 0, 8);
          data.remove_prefix(8);
        }
      }
      extra.remove_prefix(length + 4);
    }
    found.push_back({offset + static_cast<std::uint64_t>(concat), name});
    total += static_cast<std::int64_t>(46 + name_size + extra_size + comment_size);
  }
  return found;
}

std::optional<std::string_view> extra_field(std::string_view extra, std::uint64_t wanted) {
  while (extra.size() >= 4) {
    const std::size_t tag = le(extra, 0, 2);
    const std::size_t length = le(extra, 2, 2);
    if (length + 4 > extra.size()) break;
    if (tag == wanted) return extra.substr(4, length);
    extra.remove_prefix(length + 4);
  }
  return std::nullopt;
}

// The end of a raw Deflate stream that starts at offset, as an extractor finds it.
std::optional<std::size_t> deflate_end(std::string_view file, std::size_t offset) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + offset));
  z.avail_in = static_cast<uInt>(file.size() - offset);
  char out[65536];
  std::optional<std::size_t> end;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      end = offset + (file.size() - offset - z.avail_in);
      break;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return end;
}

// A streaming extractor's reading: local headers one after the other from the first byte, each
// entry's end found from the local sizes, or where its Deflate stream ends when a data
// descriptor follows; the name taken from a sound Unicode Path field when there is one.
// `complete` tells whether the walk ended at the central directory.
std::vector<Found> streamed_entries(std::string_view file, bool& complete) {
  std::vector<Found> found;
  complete = false;
  std::size_t pos = 0;
  const std::size_t n = file.size();
  while (pos + 30 <= n) {
    const std::string_view signature = file.substr(pos, 4);
    if (signature != "PK\x03\x04"sv) {
      complete =
          signature == "PK\x01\x02"sv || signature == "PK\x05\x06"sv || signature == "PK\x06\x06"sv;
      break;
    }
    const std::uint64_t flags = le(file, pos + 6, 2);
    const std::uint64_t method = le(file, pos + 8, 2);
    std::uint64_t compressed = le(file, pos + 18, 4);
    std::uint64_t size = le(file, pos + 22, 4);
    const std::size_t name_size = le(file, pos + 26, 2);
    const std::size_t extra_size = le(file, pos + 28, 2);
    if (pos + 30 + name_size + extra_size > n) break;
    const std::string raw(file.substr(pos + 30, name_size));
    const std::string_view extra = file.substr(pos + 30 + name_size, extra_size);
    const auto zip64 = extra_field(extra, 0x0001);
    if ((compressed == 0xFFFFFFFF || size == 0xFFFFFFFF) && zip64 && zip64->size() >= 16) {
      size = le(*zip64, 0, 8);
      compressed = le(*zip64, 8, 8);
    }
    std::string name = raw;
    if (const auto unicode = extra_field(extra, 0x7075);
        unicode && unicode->size() >= 5 && (*unicode)[0] == 1 &&
        le(*unicode, 1, 4) == quarn::zip::crc32_update(0, raw.data(), raw.size())) {
      name = std::string(unicode->substr(5));
    }
    found.push_back({pos, name});
    const std::size_t data = pos + 30 + name_size + extra_size;
    std::size_t next = 0;
    if ((flags & 0x0008) == 0) {
      if (compressed > n - data) break;
      next = data + compressed;
    } else {
      if (method == 8) {
        const auto end = deflate_end(file, data);
        if (!end) break;
        next = *end;
      } else {
        if (compressed == 0 || compressed > n - data) break;
        next = data + compressed;
      }
      if (next + 4 <= n && file.substr(next, 4) == "PK\x07\x08"sv) next += 4;
      next += zip64 ? 20 : 12;
    }
    pos = next;
  }
  return found;
}

[[noreturn]] void disagree(const char* reader, const std::string& detail) {
  std::fprintf(stderr, "the gate accepted an archive that %s reads differently: %s\n", reader,
               detail.c_str());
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
  if (!reader) disagree("the gate's own reader", reader.error().message());
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->next_entry();
    if (!entry) disagree("the gate's own reader", entry.error().message());
    entries.push_back(std::move(*entry));
  }

  const std::string_view file(reinterpret_cast<const char*>(data), size);
  if (const auto listed = python_listing(file)) {
    if (listed->size() != entries.size()) {
      disagree("Python's zipfile", std::to_string(listed->size()) + " entries, the gate " +
                                       std::to_string(entries.size()));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if ((*listed)[i].name != entries[i].name ||
          (*listed)[i].offset != entries[i].local_header_offset) {
        disagree("Python's zipfile", "entry " + std::to_string(i) + " is " + (*listed)[i].name +
                                         " at " + std::to_string((*listed)[i].offset) +
                                         ", the gate read " + entries[i].name + " at " +
                                         std::to_string(entries[i].local_header_offset));
      }
    }
  }

  std::map<std::uint64_t, const quarn::zip::Entry*> by_offset;
  for (const auto& entry : entries) by_offset[entry.local_header_offset] = &entry;
  bool complete = false;
  const auto streamed = streamed_entries(file, complete);
  for (const auto& item : streamed) {
    const auto it = by_offset.find(item.offset);
    if (it == by_offset.end()) {
      disagree("a streaming extractor", "an entry " + item.name + " that no central record names");
    }
    if (item.name != it->second->raw_name && item.name != it->second->name) {
      disagree("a streaming extractor", item.name + ", the gate read " + it->second->name);
    }
  }
  if (complete && streamed.size() != entries.size()) {
    disagree("a streaming extractor", std::to_string(streamed.size()) + " entries, the gate " +
                                          std::to_string(entries.size()));
  }
  return 0;
}
