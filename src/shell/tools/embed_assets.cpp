// Build step: compresses the page's output files into a C++ table of Brotli streams and
// computes the script hashes the content-security policy admits; or compiles the program's icon
// in as it is (a PNG is compressed already).
//   embed_assets <page folder> <output .cpp> <expected key>...
//   embed_assets --icon <png> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& bytes, BrotliEncoderMode mode) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  std::string out(size == 0 ? bytes.size() + 1024 : size, '\0');
  // Quality 11 with the 22-bit window every stored stream declares.
  if (!BrotliEncoderCompress(11, 22, mode, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// The bytes as the body of a C++ array.
void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n  ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n";
}

// Rewrites the target only when its text changes, so nothing rebuilds for nothing.
int write_if_changed(const fs::path& target, const std::string& text) {
  if (fs::exists(target) && read_all(target) == text) return 0;
  std::ofstream(target, std::ios::binary) << text;
  return 0;
}

int embed_icon(const fs::path& png, const fs::path& target) {
  const std::string bytes = read_all(png);
  if (bytes.empty()) {
    std::cerr << "embed_assets: the icon " << png << " is missing or empty\n";
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from " << png.filename().string() << "; do not edit.\n"
      << "#include \"quarn/shell/assets.hpp\"\n\nnamespace quarn::shell {\nnamespace {\n"
      << "constexpr unsigned char ICON[] = {";
  write_bytes(out, bytes);
  out << "}  // namespace\n\nstd::string_view embedded_icon_png() {\n"
      << "  return {reinterpret_cast<const char*>(ICON), sizeof ICON};\n}\n\n"
      << "}  // namespace quarn::shell\n";
  return write_if_changed(target, out.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--icon") return embed_icon(argv[2], argv[3]);
  if (argc < 3) {
    std::cerr << "usage: embed_assets <page folder> <output .cpp> <expected key>...\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(entry.path(), root).generic_string(), entry.path());
  }
  std::sort(files.begin(), files.end());

  std::set<std::string> expected(argv + 3, argv + argc);
  std::set<std::string> found;
  for (const auto& [key, path] : files) found.insert(key);
  if (!expected.empty() && expected != found) {
    std::cerr << "embed_assets: the page build emitted";
    for (const auto& k : found) std::cerr << ' ' << k;
    std::cerr << "; the program embeds exactly";
    for (const auto& k : expected) std::cerr << ' ' << k;
    std::cerr << '\n';
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from the page build; do not edit.\n"
      << "#include \"quarn/shell/assets.hpp\"\n\nnamespace quarn::shell {\nnamespace {\n";
  std::vector<std::string> hashes;
  std::size_t index = 0;
  for (const auto& [key, path] : files) {
    const std::string bytes = read_all(path);
    const bool text = key.ends_with(".html") || key.ends_with(".js") || key.ends_with(".css");
    const std::string packed = brotli(bytes, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC);
    if (key.ends_with(".js")) hashes.push_back("'sha256-" + sha256_base64(bytes) + "'");
    out << "constexpr unsigned char ASSET_" << index++ << "[] = {";
    write_bytes(out, packed);
  }
  out << "\nstd::string_view view(const unsigned char* data, std::size_t size) {\n"
      << "  return {reinterpret_cast<const char*>(data), size};\n}\n\n}  // namespace\n\n"
      << "const AssetTable& embedded_assets() {\n  static const AssetTable TABLE = {\n";
  index = 0;
  for (const auto& [key, path] : files) {
    out << "      {\"" << key << "\", view(ASSET_" << index << ", sizeof ASSET_" << index
        << ")},\n";
    ++index;
  }
  out << "  };\n  return TABLE;\n}\n\n"
      << "const std::vector<std::string>& embedded_script_hashes() {\n"
      << "  static const std::vector<std::string> HASHES = {\n";
  for (const auto& h : hashes) out << "      \"" << h << "\",\n";
  out << "  };\n  return HASHES;\n}\n\n}  // namespace quarn::shell\n";

  return write_if_changed(argv[2], out.str());
}
