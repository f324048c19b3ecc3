// A raw ZIP builder for tests: every field can be set or made to lie, so hostile archives are
// built in code instead of kept as files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn/archive/zip.hpp"

namespace quarn::test {

struct RawEntry {
  std::string name;  // bytes as stored
  std::string data;  // the content before compression
  std::uint16_t method = zip::METHOD_DEFLATE;
  std::uint16_t flags = 0;
  std::uint16_t version_made_by = (zip::HOST_UNIX << 8) | 20;
  std::uint16_t version_needed = 20;
  std::uint32_t external = 0100644u << 16;
  std::optional<std::uint64_t> declared_size;        // uncompressed size in the directory
  std::optional<std::uint64_t> declared_compressed;  // compressed size in the directory
  std::optional<std::uint32_t> crc;
  std::optional<std::string> payload;  // the stored bytes, instead of compressing data
  std::string padding;                 // bytes after the payload, counted as compressed
  std::optional<std::string> local_name;
  std::uint32_t local_signature = 0x04034B50;
  // Local header fields that lie about the entry; by default they copy the central record.
  std::optional<std::uint16_t> local_flags;
  std::optional<std::uint16_t> local_method;
  std::optional<std::uint32_t> local_crc;
  std::optional<std::uint64_t> local_compressed;
  std::optional<std::uint64_t> local_size;
  std::string central_extra;  // appended after any ZIP64 field
  std::string local_extra;
  std::string descriptor;  // bytes after the data, not counted as compressed
  std::string before;      // bytes in front of the local header
  bool in_directory = true;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = (1 << 5) | 1;
  std::optional<std::uint16_t> local_dos_date;
};

inline std::string raw_deflate(const std::string& data) {
  std::string out;
  zip::Deflater deflater(6);
  const zip::Sink sink = [&](const char* d, std::size_t n) {
    out.append(d, n);
    return ok();
  };
  (void)deflater.write(data.data(), data.size(), sink);
  (void)deflater.finish(sink);
  return out;
}

// An extra field: tag, length, data.
inline std::string extra_field(std::uint16_t tag, const std::string& data) {
  std::string out;
  zip::put_u16(out, tag);
  zip::put_u16(out, static_cast<std::uint16_t>(data.size()));
  return out + data;
}

// An Info-ZIP Unicode Path field naming path for an entry stored under stored_name.
inline std::string unicode_path_field(const std::string& stored_name, const std::string& path) {
  std::string data(1, '\x01');
  zip::put_u32(data, zip::crc32_update(0, stored_name.data(), stored_name.size()));
  return extra_field(0x7075, data + path);
}

// A data descriptor, with its optional signature, for an entry of this content.
inline std::string data_descriptor(const std::string& data, std::uint64_t compressed,
                                   bool signature = true, bool wide = false) {
  std::string out;
  if (signature) zip::put_u32(out, 0x08074B50);
  zip::put_u32(out, zip::crc32_update(0, data.data(), data.size()));
  if (wide) {
    zip::put_u64(out, compressed);
    zip::put_u64(out, data.size());
  } else {
    zip::put_u32(out, static_cast<std::uint32_t>(compressed));
    zip::put_u32(out, static_cast<std::uint32_t>(data.size()));
  }
  return out;
}

// An end record of an empty archive whose comment is said to be comment_size bytes long.
inline std::string end_record(std::uint16_t comment_size) {
  std::string out;
  zip::put_u32(out, 0x06054B50);
  out += std::string(16, '\0');
  zip::put_u16(out, comment_size);
  return out;
}

inline RawEntry file_entry(std::string name, std::string data) {
  RawEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

inline RawEntry dir_entry(std::string name) {
  RawEntry e;
  e.name = std::move(name);
  e.method = zip::METHOD_STORED;
  e.external = (040755u << 16) | 0x10;
  return e;
}

// Fields of the classic end record; unset ones get their usual value (saturated with ZIP64).
struct ClassicEnd {
  std::optional<std::uint16_t> disk{};
  std::optional<std::uint16_t> directory_disk{};
  std::optional<std::uint16_t> entries_on_disk{};
  std::optional<std::uint16_t> entries{};
  std::optional<std::uint32_t> directory_size{};
  std::optional<std::uint32_t> directory_offset{};
};

struct RawZipOptions {
  bool zip64 = false;  // ZIP64 fields in every central record and ZIP64 end records
  std::string comment{};
  std::optional<std::uint64_t> declared_entries{};
  ClassicEnd classic{};
};

inline std::string build_zip(const std::vector<RawEntry>& entries,
                             const RawZipOptions& options = {}) {
  using zip::put_u16;
  using zip::put_u32;
  using zip::put_u64;
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    const std::string payload = e.payload                         ? *e.payload
                                : e.method == zip::METHOD_DEFLATE ? raw_deflate(e.data)
                                                                  : e.data;
    const std::uint64_t compressed =
        e.declared_compressed.value_or(payload.size() + e.padding.size());
    const std::uint64_t size = e.declared_size.value_or(e.data.size());
    const std::uint32_t crc = e.crc.value_or(zip::crc32_update(0, e.data.data(), e.data.size()));
    out += e.before;
    const std::uint64_t offset = out.size();
    const std::string local_name = e.local_name.value_or(e.name);
    const std::uint64_t local_compressed = e.local_compressed.value_or(compressed);
    const std::uint64_t local_size = e.local_size.value_or(size);

    put_u32(out, e.local_signature);
    put_u16(out, e.version_needed);
    put_u16(out, e.local_flags.value_or(e.flags));
    put_u16(out, e.local_method.value_or(e.method));
    put_u16(out, e.dos_time);
    put_u16(out, e.local_dos_date.value_or(e.dos_date));
    put_u32(out, e.local_crc.value_or(crc));
    put_u32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(local_compressed));
    put_u32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(local_size));
    put_u16(out, static_cast<std::uint16_t>(local_name.size()));
    put_u16(out, static_cast<std::uint16_t>((options.zip64 ? 20 : 0) + e.local_extra.size()));
    out += local_name;
    if (options.zip64) {
      put_u16(out, 1);
      put_u16(out, 16);
      put_u64(out, local_size);
      put_u64(out, local_compressed);
    }
    out += e.local_extra;
    out += payload;
    out += e.padding;
    out += e.descriptor;
    if (!e.in_directory) continue;

    put_u32(central, 0x02014B50);
    put_u16(central, e.version_made_by);
    put_u16(central, e.version_needed);
    put_u16(central, e.flags);
    put_u16(central, e.method);
    put_u16(central, e.dos_time);
    put_u16(central, e.dos_date);
    put_u32(central, crc);
    put_u32(central, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(compressed));
    put_u32(central, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
    put_u16(central, static_cast<std::uint16_t>(e.name.size()));
    put_u16(central, static_cast<std::uint16_t>((options.zip64 ? 28 : 0) + e.central_extra.size()));
    put_u16(central, 0);
    put_u16(central, 0);
    put_u16(central, 0);
    put_u32(central, e.external);
    put_u32(central, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    central += e.name;
    if (options.zip64) {
      put_u16(central, 1);
      put_u16(central, 24);
      put_u64(central, size);
      put_u64(central, compressed);
      put_u64(central, offset);
    }
    central += e.central_extra;
  }
  const std::uint64_t directory_offset = out.size();
  out += central;
  const std::uint64_t count = options.declared_entries.value_or(static_cast<std::uint64_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.in_directory; })));
  if (options.zip64) {
    const std::uint64_t end64 = out.size();
    put_u32(out, 0x06064B50);
    put_u64(out, 44);
    put_u16(out, 0x033F);
    put_u16(out, 46);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u64(out, count);
    put_u64(out, count);
    put_u64(out, central.size());
    put_u64(out, directory_offset);
    put_u32(out, 0x07064B50);
    put_u32(out, 0);
    put_u64(out, end64);
    put_u32(out, 1);
  }
  const ClassicEnd& classic = options.classic;
  const auto count16 = options.zip64 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(count);
  put_u32(out, 0x06054B50);
  put_u16(out, classic.disk.value_or(0));
  put_u16(out, classic.directory_disk.value_or(0));
  put_u16(out, classic.entries_on_disk.value_or(count16));
  put_u16(out, classic.entries.value_or(count16));
  put_u32(out, classic.directory_size.value_or(
                   options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size())));
  put_u32(out, classic.directory_offset.value_or(
                   options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset)));
  put_u16(out, static_cast<std::uint16_t>(options.comment.size()));
  out += options.comment;
  return out;
}

// The fields a plain local header and a central record share, from the version needed to the
// name's length: no flags, dated 1980-01-01.
inline void put_common_fields(std::string& out, std::uint16_t method, std::uint32_t crc,
                              std::uint32_t compressed, std::uint32_t size, std::size_t name_size) {
  zip::put_u16(out, 20);
  zip::put_u16(out, 0);
  zip::put_u16(out, method);
  zip::put_u32(out, (((1 << 5) | 1) << 16));
  zip::put_u32(out, crc);
  zip::put_u32(out, compressed);
  zip::put_u32(out, size);
  zip::put_u16(out, static_cast<std::uint16_t>(name_size));
}

// A plain local header and a central record for a stored or deflated entry without extra
// fields, each followed by the name.
inline std::string local_header(const std::string& name, std::uint16_t method, std::uint32_t crc,
                                std::uint32_t compressed, std::uint32_t size) {
  std::string out;
  zip::put_u32(out, 0x04034B50);
  put_common_fields(out, method, crc, compressed, size, name.size());
  zip::put_u16(out, 0);
  return out + name;
}

inline std::string central_record(const std::string& name, std::uint16_t method, std::uint32_t crc,
                                  std::uint32_t compressed, std::uint32_t size,
                                  std::uint32_t offset) {
  std::string out;
  zip::put_u32(out, 0x02014B50);
  zip::put_u16(out, (zip::HOST_UNIX << 8) | 20);
  put_common_fields(out, method, crc, compressed, size, name.size());
  zip::put_u32(out, 0);
  zip::put_u32(out, 0);
  zip::put_u32(out, 0100644u << 16);
  zip::put_u32(out, offset);
  return out + name;
}

// Two central directories: the ZIP64 end records lead to a harmless one, the classic end record
// to one hidden inside a stored entry's bytes that names tools/run.exe (content "MZ"). Readers
// that follow the classic record see only that entry.
inline std::string split_directory_archive(const std::string& osu) {
  const std::string hidden_name = "tools/run.exe";
  const std::string exe = "MZ";
  const std::uint32_t exe_crc = zip::crc32_update(0, exe.data(), exe.size());
  const std::string hidden_local = local_header(hidden_name, zip::METHOD_STORED, exe_crc, 2, 2);
  auto build = [&](std::uint32_t at, const RawZipOptions& options) {
    const std::string hidden_central =
        central_record(hidden_name, zip::METHOD_STORED, exe_crc, 2, 2, at);
    RawEntry pad = file_entry("pad.bin", hidden_local + exe + hidden_central);
    pad.method = zip::METHOD_STORED;
    RawEntry map = file_entry("a.osu", osu);
    return build_zip({map, pad}, options);
  };
  RawZipOptions options;
  options.zip64 = true;
  // The pad's bytes start right after its local header; find them in a first build.
  const std::string first = build(0, options);
  const auto at = static_cast<std::uint32_t>(first.find(hidden_local));
  const std::uint32_t hidden_size = static_cast<std::uint32_t>(
      central_record(hidden_name, zip::METHOD_STORED, exe_crc, 2, 2, at).size());
  options.classic.entries_on_disk = 1;
  options.classic.entries = 1;
  options.classic.directory_size = hidden_size;
  options.classic.directory_offset =
      at + static_cast<std::uint32_t>(hidden_local.size() + exe.size());
  return build(at, options);
}

// A quoted-overlap bomb: every entry's Deflate data quotes the next entry's local header in a
// stored block and then runs on into that entry's data, so all entries share one kernel that
// inflates to `kernel_data`. `entries` names are e0.bin, e1.bin, ..., after a small a.osu.
// Each entry is consistent on its own; only their extents overlap.
inline std::string overlap_bomb(const std::string& osu, std::size_t entries,
                                const std::string& kernel_data, bool break_kernel = false) {
  std::string kernel = raw_deflate(kernel_data);
  if (break_kernel) kernel.back() = static_cast<char>(kernel.back() ^ 0x55);
  // Innermost first: the last entry is the kernel itself.
  std::vector<std::string> locals(entries);
  std::vector<std::string> payloads(entries);
  std::vector<std::string> contents(entries);
  for (std::size_t k = entries; k-- > 0;) {
    if (k + 1 == entries) {
      payloads[k] = kernel;
      contents[k] = kernel_data;
    } else {
      const std::string& quoted = locals[k + 1];
      std::string block(1, '\0');  // a stored block, not the last
      zip::put_u16(block, static_cast<std::uint16_t>(quoted.size()));
      zip::put_u16(block, static_cast<std::uint16_t>(~quoted.size()));
      payloads[k] = block + quoted + payloads[k + 1];
      contents[k] = quoted + contents[k + 1];
    }
    const std::string name = "e" + std::to_string(k) + ".bin";
    locals[k] = local_header(name, zip::METHOD_DEFLATE,
                             zip::crc32_update(0, contents[k].data(), contents[k].size()),
                             static_cast<std::uint32_t>(payloads[k].size()),
                             static_cast<std::uint32_t>(contents[k].size()));
  }
  const std::string map_payload = raw_deflate(osu);
  const std::uint32_t map_crc = zip::crc32_update(0, osu.data(), osu.size());
  std::string out = local_header("a.osu", zip::METHOD_DEFLATE, map_crc,
                                 static_cast<std::uint32_t>(map_payload.size()),
                                 static_cast<std::uint32_t>(osu.size())) +
                    map_payload;
  std::string central = central_record("a.osu", zip::METHOD_DEFLATE, map_crc,
                                       static_cast<std::uint32_t>(map_payload.size()),
                                       static_cast<std::uint32_t>(osu.size()), 0);
  std::uint64_t offset = out.size();
  out += locals[0] + payloads[0];
  for (std::size_t k = 0; k < entries; ++k) {
    const std::string name = "e" + std::to_string(k) + ".bin";
    central += central_record(
        name, zip::METHOD_DEFLATE, zip::crc32_update(0, contents[k].data(), contents[k].size()),
        static_cast<std::uint32_t>(payloads[k].size()),
        static_cast<std::uint32_t>(contents[k].size()), static_cast<std::uint32_t>(offset));
    offset += locals[k].size() + 5;  // the next local header follows the stored block's header
  }
  const std::uint64_t directory_offset = out.size();
  out += central;
  zip::put_u32(out, 0x06054B50);
  zip::put_u32(out, 0);
  zip::put_u16(out, static_cast<std::uint16_t>(entries + 1));
  zip::put_u16(out, static_cast<std::uint16_t>(entries + 1));
  zip::put_u32(out, static_cast<std::uint32_t>(central.size()));
  zip::put_u32(out, static_cast<std::uint32_t>(directory_offset));
  zip::put_u16(out, 0);
  return out;
}

}  // namespace quarn::test
