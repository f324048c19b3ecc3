// Readings of an archive written here after other programs, to hold against the gate's own:
// one lists the central directory as Python's zipfile does (following the ZIP64 end record),
// one as unzip does (following the classic end record), one writes each entry's name, type and
// mode as extractors do, one walks the local headers from the start of the file as a streaming
// extractor does. An archive the gate accepted that one of them
// reads differently, or refuses for a fault the gate should have seen, is a fault of the gate.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/archive/names.hpp"
#include "quarn/archive/zip.hpp"

namespace quarn::fuzz {

using namespace std::string_view_literals;

inline std::uint64_t le(std::string_view b, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  }
  return value;
}

struct Found {
  std::uint64_t offset;
  std::string name;  // the stored bytes
  // From a central record: what an extractor makes of the name, type and mode.
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint32_t external = 0;
  // From a local header without a data descriptor: the sizes a streaming extractor reads.
  std::optional<std::uint64_t> compressed{};
  std::optional<std::uint64_t> size{};
};

// A reading's entries, or why it refuses the archive. A refusal for a reader's own limit (a
// version it does not know) says nothing about the gate; any other is a fault the gate missed.
struct Listing {
  std::vector<Found> entries;
  std::string refused;
  bool own_limit = false;
};

inline Listing refusal(std::string why, bool own_limit = false) {
  return Listing{{}, std::move(why), own_limit};
}

// The central records of a directory walked by its declared size (records_wanted unset, as
// Python does) or by its count (as unzip does), offsets shifted by `concat`.
inline Listing walk_directory(std::string_view directory, std::uint64_t directory_size,
                              std::optional<std::uint64_t> records_wanted, std::int64_t concat) {
  Listing out;
  std::uint64_t total = 0;
  std::size_t pos = 0;
  auto take = [&](std::size_t count) {
    const std::string_view piece = directory.substr(std::min(pos, directory.size()), count);
    pos = std::min(directory.size(), pos + count);
    return piece;
  };
  while (records_wanted ? out.entries.size() < *records_wanted : total < directory_size) {
    const std::string_view record = take(46);
    if (record.size() != 46 || record.substr(0, 4) != "PK\x01\x02"sv) {
      return refusal("a central record without its signature");
    }
    const std::size_t name_size = le(record, 28, 2);
    const std::size_t extra_size = le(record, 30, 2);
    const std::size_t comment_size = le(record, 32, 2);
    const std::string raw(take(name_size));
    std::string_view extra = take(extra_size);
    take(comment_size);
    if (static_cast<unsigned char>(record[6]) > 63) return refusal("a later ZIP version", true);
    std::uint64_t compressed = le(record, 20, 4);
    std::uint64_t size = le(record, 24, 4);
    std::uint64_t offset = le(record, 42, 4);
    while (extra.size() >= 4) {
      const std::size_t tag = le(extra, 0, 2);
      const std::size_t length = le(extra, 2, 2);
      if (length + 4 > extra.size()) return refusal("a corrupt extra field");
      if (tag == 1) {
        std::string_view data = extra.substr(4, length);
        for (std::uint64_t* field : {&size, &compressed, &offset}) {
          const bool saturated =
              field == &size ? (size == 0xFFFFFFFF || size == ~0ull) : *field == 0xFFFFFFFF;
          if (!saturated) continue;
          if (data.size() < 8) return refusal("a short ZIP64 extra field");
          *field = le(data, 0, 8);
          data.remove_prefix(8);
        }
      }
      extra.remove_prefix(length + 4);
    }
    // A stricter reader refuses bytes after the last record that are not padding.
    if (extra.find_first_not_of('\0') != std::string_view::npos) {
      return refusal("bytes after the last extra field");
    }
    out.entries.push_back({offset + static_cast<std::uint64_t>(concat), raw,
                           static_cast<std::uint16_t>(le(record, 4, 2)),
                           static_cast<std::uint16_t>(le(record, 8, 2)),
                           static_cast<std::uint32_t>(le(record, 38, 4))});
    total += 46 + name_size + extra_size + comment_size;
  }
  return out;
}

// Python 3.11's reading: the end record taken as it takes it (the last signature in the tail,
// whatever its comment length), a ZIP64 record looked for right before the locator, the
// directory walked by its declared size, offsets shifted by the bytes in front of the
// directory.
inline Listing python_listing(std::string_view file) {
  const std::size_t n = file.size();
  if (n < 22) return refusal("no end record");
  std::size_t end_at = 0;
  if (file.substr(n - 22, 4) == "PK\x05\x06"sv && le(file, n - 2, 2) == 0) {
    end_at = n - 22;
  } else {
    const std::size_t first = n > 65536 + 22 ? n - 65536 - 22 : 0;
    const std::size_t at = file.rfind("PK\x05\x06"sv);
    if (at == std::string_view::npos || at < first || at + 22 > n) return refusal("no end record");
    end_at = at;
  }
  std::int64_t directory_size = static_cast<std::int64_t>(le(file, end_at + 12, 4));
  std::int64_t directory_offset = static_cast<std::int64_t>(le(file, end_at + 16, 4));
  bool zip64 = false;
  if (end_at >= 20 && file.substr(end_at - 20, 4) == "PK\x06\x07"sv) {
    if (le(file, end_at - 16, 4) != 0 || le(file, end_at - 4, 4) > 1) {
      return refusal("more than one disk");
    }
    if (end_at < 76) return refusal("no room for a ZIP64 end record");
    const std::string_view end64 = file.substr(end_at - 76, 56);
    if (end64.substr(0, 4) == "PK\x06\x06"sv) {
      const std::uint64_t size64 = le(end64, 40, 8);
      const std::uint64_t offset64 = le(end64, 48, 8);
      if (size64 > (1ull << 62) || offset64 > (1ull << 62)) return refusal("a huge directory");
      directory_size = static_cast<std::int64_t>(size64);
      directory_offset = static_cast<std::int64_t>(offset64);
      zip64 = true;
    }
  }
  std::int64_t concat = static_cast<std::int64_t>(end_at) - directory_size - directory_offset;
  if (zip64) concat -= 76;
  const std::int64_t start = directory_offset + concat;
  if (start < 0) return refusal("a directory before the file");
  const std::string_view directory =
      static_cast<std::uint64_t>(start) >= n
          ? std::string_view()
          : file.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(directory_size));
  return walk_directory(directory, static_cast<std::uint64_t>(directory_size), std::nullopt,
                        concat);
}

// unzip's reading: the classic end record that ends the file, its count, size and offset as
// they stand. A saturated field sends unzip to the ZIP64 records, which the reading above
// covers, so nullopt then.
inline std::optional<Listing> classic_listing(std::string_view file) {
  const std::size_t n = file.size();
  std::optional<std::size_t> end_at;
  for (std::size_t at = n >= 22 ? n - 22 + 1 : 0; at-- > 0 && n - at <= 22 + 65535;) {
    if (file.substr(at, 4) == "PK\x05\x06"sv && at + 22 + le(file, at + 20, 2) == n) {
      end_at = at;
      break;
    }
  }
  if (!end_at) return refusal("no end record");
  const std::uint64_t count = le(file, *end_at + 10, 2);
  const std::uint64_t size = le(file, *end_at + 12, 4);
  const std::uint64_t offset = le(file, *end_at + 16, 4);
  if (count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) return std::nullopt;
  if (offset > n || size > n - offset) return refusal("a directory outside the file");
  return walk_directory(file.substr(offset, size), size, count, 0);
}

inline std::optional<std::string_view> extra_field(std::string_view extra, std::uint64_t wanted) {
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
inline std::optional<std::size_t> deflate_end(std::string_view file, std::size_t offset) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + offset));
  z.avail_in = static_cast<uInt>(file.size() - offset);
  std::vector<char> out(65536);
  std::optional<std::size_t> end;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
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
inline std::vector<Found> streamed_entries(std::string_view file, bool& complete) {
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
    // As 7-Zip reads the field: a value for each saturated size, in their order.
    const auto zip64 = extra_field(extra, 0x0001);
    if (zip64) {
      std::string_view values = *zip64;
      for (std::uint64_t* field : {&size, &compressed}) {
        if (*field != 0xFFFFFFFF || values.size() < 8) continue;
        *field = le(values, 0, 8);
        values.remove_prefix(8);
      }
    }
    std::string name = raw;
    if (const auto unicode = extra_field(extra, 0x7075);
        unicode && unicode->size() >= 5 && (*unicode)[0] == 1 &&
        le(*unicode, 1, 4) == zip::crc32_update(0, raw.data(), raw.size())) {
      name = std::string(unicode->substr(5));
    }
    found.push_back({pos, name});
    if ((flags & 0x0008) == 0) {
      found.back().compressed = compressed;
      found.back().size = size;
    }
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

// What an extractor writes for one entry: the path as unzip writes it, in UTF-8, the type as
// bsdtar and 7-Zip make it (from the mode or the MS-DOS folder attribute too), the mode bits as
// bsdtar restores them.
struct Written {
  std::string path;
  bool folder = false;
  std::uint32_t mode_bits = 0;
  bool dropped_control = false;
};

inline void append_latin1(std::string& out, unsigned char b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

inline Written written_entry(const Found& found) {
  Written out;
  const bool marked = (found.flags & 0x0800) != 0;
  const bool dos = (found.made_by >> 8) == 0;
  for (const char c : found.name) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out.dropped_control = true;
      continue;
    }
    if (dos && !marked && b >= 0x80) {
      b = archive::UNZIP_OEM_TO_LATIN1[b - 0x80];
      if (b == 0xFF) continue;
      append_latin1(out.path, b);
    } else {
      out.path.push_back(static_cast<char>(b));
    }
  }
  if (dos && out.path.find('/') == std::string::npos) {
    std::replace(out.path.begin(), out.path.end(), '\\', '/');
  }
  const std::uint32_t mode = found.external >> 16;
  out.folder =
      found.name.ends_with('/') || (mode & 0xF000) == 0x4000 || (found.external & 0x10) != 0;
  while (out.path.ends_with('/')) out.path.pop_back();
  out.mode_bits = mode & 07777;
  return out;
}

// Two paths of one listing that land on one file in a case-insensitive file system, or a file
// where another path needs a folder; nullopt when none do.
inline std::optional<std::string> colliding_paths(
    const std::vector<std::pair<std::string, bool>>& paths) {
  std::map<std::string, std::size_t> seen;
  std::map<std::string, std::size_t> files;
  std::map<std::string, std::size_t> folders;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string lower = archive::unicode_lower(paths[i].first);
    auto report = [&](std::size_t other) {
      return "entries " + std::to_string(other) + " and " + std::to_string(i) + " as one path " +
             lower;
    };
    if (const auto it = seen.find(lower); it != seen.end()) return report(it->second);
    if (!paths[i].second) {
      if (const auto it = folders.find(lower); it != folders.end()) return report(it->second);
    }
    for (std::size_t slash = lower.find('/'); slash != std::string::npos;
         slash = lower.find('/', slash + 1)) {
      const std::string folder = lower.substr(0, slash);
      if (const auto it = files.find(folder); it != files.end()) return report(it->second);
      folders.emplace(folder, i);
    }
    seen.emplace(lower, i);
    if (!paths[i].second) files.emplace(lower, i);
  }
  return std::nullopt;
}

// The names, types and modes extractors write for the central records, against the entries the
// gate listed; and the names Python's zipfile gives (code page 437 for unmarked names), which a
// case-insensitive file system must keep apart.
inline std::optional<std::string> written_disagreement(const std::vector<Found>& listed,
                                                       const std::vector<zip::Entry>& gate) {
  std::vector<std::pair<std::string, bool>> written_paths;
  std::vector<std::pair<std::string, bool>> python_paths;
  for (std::size_t i = 0; i < listed.size() && i < gate.size(); ++i) {
    const Written written = written_entry(listed[i]);
    const std::string at = "entry " + std::to_string(i) + " ";
    if (written.dropped_control) {
      return "unzip writes " + at + "as " + written.path + ", without its control characters";
    }
    if (written.folder != gate[i].is_directory()) {
      return std::string("an extractor makes ") + at + (written.folder ? "a folder" : "a file") +
             ", the gate " + (written.folder ? "a file" : "a folder");
    }
    if ((written.mode_bits & 07000) != 0) {
      return "an extractor restores " + at + "with set-id or sticky bits";
    }
    if (!written.folder && archive::has_executable_ending(written.path)) {
      return "unzip writes " + at + "under the executable name " + written.path;
    }
    written_paths.emplace_back(written.path, written.folder);
    std::string python =
        (listed[i].flags & 0x0800) != 0 ? listed[i].name : zip::decode_cp437(listed[i].name);
    const bool folder = python.ends_with('/');
    while (python.ends_with('/')) python.pop_back();
    python_paths.emplace_back(std::move(python), folder);
  }
  if (auto found = colliding_paths(written_paths)) return "unzip writes " + *found;
  if (auto found = colliding_paths(python_paths)) return "Python's zipfile reads " + *found;
  return std::nullopt;
}

// How the readings above differ from the entries the gate listed for an archive it accepted;
// nullopt when none does. Every reading is compared, whatever another one found.
inline std::optional<std::string> zip_disagreement(std::string_view file,
                                                   const std::vector<zip::Entry>& gate) {
  auto against = [&](const char* reader, const Listing& listed) -> std::optional<std::string> {
    const std::string who = std::string(reader) + " ";
    if (!listed.refused.empty()) {
      if (listed.own_limit) return std::nullopt;
      return who + "refuses it: " + listed.refused;
    }
    if (listed.entries.size() != gate.size()) {
      return who + "lists " + std::to_string(listed.entries.size()) + " entries, the gate " +
             std::to_string(gate.size());
    }
    for (std::size_t i = 0; i < gate.size(); ++i) {
      const Found& found = listed.entries[i];
      if (found.name != gate[i].raw_name || found.offset != gate[i].local_header_offset) {
        return who + "lists entry " + std::to_string(i) + " as " + found.name + " at " +
               std::to_string(found.offset) + ", the gate " + gate[i].raw_name + " at " +
               std::to_string(gate[i].local_header_offset);
      }
    }
    return std::nullopt;
  };
  const Listing python = python_listing(file);
  if (auto found = against("Python's zipfile", python)) return found;
  if (const auto classic = classic_listing(file)) {
    if (auto found = against("unzip", *classic)) return found;
  }
  if (auto found = written_disagreement(python.entries, gate)) return found;

  std::map<std::uint64_t, const zip::Entry*> by_offset;
  for (const auto& entry : gate) by_offset[entry.local_header_offset] = &entry;
  bool complete = false;
  const auto streamed = streamed_entries(file, complete);
  for (const auto& item : streamed) {
    const auto it = by_offset.find(item.offset);
    if (it == by_offset.end()) {
      return "a streaming extractor finds an entry " + item.name + " that no central record names";
    }
    if (item.name != it->second->raw_name && item.name != it->second->name) {
      return "a streaming extractor names " + item.name + ", the gate " + it->second->name;
    }
    if (item.compressed && (*item.compressed != it->second->compressed_size ||
                            *item.size != it->second->uncompressed_size)) {
      return "a streaming extractor reads " + item.name + " as " + std::to_string(*item.size) +
             " bytes from " + std::to_string(*item.compressed) + ", the gate " +
             std::to_string(it->second->uncompressed_size) + " from " +
             std::to_string(it->second->compressed_size);
    }
  }
  if (complete && streamed.size() != gate.size()) {
    return "a streaming extractor finds " + std::to_string(streamed.size()) +
           " entries, the gate " + std::to_string(gate.size());
  }
  return std::nullopt;
}

}  // namespace quarn::fuzz
