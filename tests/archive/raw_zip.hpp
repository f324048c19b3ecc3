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

struct RawZipOptions {
  bool zip64 = false;  // ZIP64 fields in every central record and ZIP64 end records
  std::string comment;
  std::optional<std::uint64_t> declared_entries;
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
    put_u16(out, 20);
    put_u16(out, e.local_flags.value_or(e.flags));
    put_u16(out, e.local_method.value_or(e.method));
    put_u16(out, e.dos_time);
    put_u16(out, e.dos_date);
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
    put_u16(central, 20);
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
  put_u32(out, 0x06054B50);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, options.zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put_u16(out, options.zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put_u32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put_u32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
  put_u16(out, static_cast<std::uint16_t>(options.comment.size()));
  out += options.comment;
  return out;
}

}  // namespace quarn::test
