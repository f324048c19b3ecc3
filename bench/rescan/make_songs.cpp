// Writes a synthetic stable Songs folder: sets of several difficulties built from real .osu
// files (each difficulty's metadata made unique, so every file has its own MD5), with audio,
// background, hit-sound and storyboard files of realistic sizes. The non-.osu files are sparse:
// they report their full size to a walk but cost almost no disk space.
//
//   quarn_make_songs OUT_DIR SETS [--fixtures DIR] [--seed N]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Base {
  std::string text;
  std::string title, artist, creator, version;
  int weight;
};

// Binary mode keeps CRLF endings as they are. A file that cannot be opened gives an empty string,
// which main then drops for its missing title.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns the value of the first `key:` line, or an empty string when there is none. The newline
// before and the colon after the key keep "Title" from matching "TitleUnicode:"; a key on the very
// first line of the text is not found.
std::string field(const std::string& text, std::string_view key) {
  const std::string needle = "\n" + std::string(key) + ":";
  const auto at = text.find(needle);
  if (at == std::string::npos) return {};
  const auto start = at + needle.size();
  auto end = text.find('\n', start);
  // Without a closing newline `end` is npos, and substr cuts the huge count down to what is left
  // of the text.
  std::string value = text.substr(start, end - start);
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  return value;
}

// Replaces the value of one [Metadata] key line, keeping its line ending.
void set_field(std::string& text, std::string_view key, const std::string& value) {
  const std::string needle = "\n" + std::string(key) + ":";
  const auto at = text.find(needle);
  // A missing key is not added, so a base without, say, TitleUnicode stays without it.
  if (at == std::string::npos) return;
  const auto start = at + needle.size();
  auto end = text.find('\n', start);
  // Steps back over the carriage return so that the replacement stops before it: in
  // "Title:Old\r\n" just "Old" is replaced.
  if (end != std::string::npos && end > start && text[end - 1] == '\r') --end;
  text.replace(start, end - start, value);
}

// Replaces characters that Windows forbids in file names; a slash would also split the name into
// folders here. "a/b: c?" becomes "a_b_ c_". The bytes of multi-byte UTF-8 characters are above
// 0x7F and pass unchanged.
std::string safe_name(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|') {
      c = '_';
    }
  }
  return name;
}

bool write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A file of `size` bytes whose first bytes are a format header and the rest a hole.
bool write_sparse(const fs::path& path, std::string_view header, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
  // Growing the file past the header leaves a hole that reads as zeros. `size` must not be smaller
  // than the header, or the header itself is cut; the smallest size main passes is 5,000 bytes.
  ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  // close stands first in the condition so that the descriptor is released even when an earlier
  // step failed.
  return ::close(fd) == 0 && ok;
}

int usage() {
  std::fprintf(stderr, "usage: quarn_make_songs OUT_DIR SETS [--fixtures DIR] [--seed N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const fs::path out_dir = argv[1];
  const long sets = std::strtol(argv[2], nullptr, 10);
  if (sets <= 0) return usage();
  fs::path fixtures = QUARN_FIXTURES_DIR "/beatmaps";
  unsigned seed = 20240601;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--fixtures") {
      fixtures = argv[i + 1];
    } else if (flag == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      return usage();
    }
  }

  // The real, complete difficulties; the very long marathon map is picked less often.
  std::vector<Base> bases;
  std::error_code ec;
  // A folder that cannot be opened sets `ec` and gives an empty loop; the check after the loop
  // catches both that and a folder without usable files.
  for (const auto& entry : fs::directory_iterator(fixtures, ec)) {
    if (entry.path().extension() != ".osu") continue;
    Base base;
    base.text = read_all(entry.path());
    base.title = field(base.text, "Title");
    base.artist = field(base.text, "Artist");
    base.creator = field(base.text, "Creator");
    base.version = field(base.text, "Version");
    if (base.title.empty() || base.artist.empty() || base.version.empty() ||
        base.text.size() < 4096) {
      continue;
    }
    // With one long map and two others the weights are 1, 3 and 3, so the long one comes up in one
    // pick of seven on average.
    base.weight = base.text.size() > 200'000 ? 1 : 3;
    bases.push_back(std::move(base));
  }
  if (ec || bases.empty()) {
    std::fprintf(stderr, "no usable .osu fixtures in %s\n", fixtures.c_str());
    return 1;
  }
  std::vector<int> weights;
  for (const auto& b : bases) weights.push_back(b.weight);

  // The random draws all come from this one generator in program order, so adding or moving a draw
  // changes what is generated after it.
  std::mt19937_64 rng(seed);
  std::discrete_distribution<std::size_t> pick_base(weights.begin(), weights.end());
  auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };

  fs::create_directories(out_dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", out_dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::uint64_t osu_files = 0, other_files = 0, osu_bytes = 0, other_bytes = 0;
  for (long set = 1; set <= sets; ++set) {
    // The lead gives the whole set its title and artist, while each difficulty below is drawn
    // separately and keeps its own notes and creator.
    const Base& lead = bases[pick_base(rng)];
    const std::string title = lead.title + " " + std::to_string(set);
    const fs::path dir =
        out_dir / safe_name(std::to_string(100000 + set) + " " + lead.artist + " - " + title);
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
    const auto difficulties = uniform(2, 6);
    for (std::uint64_t d = 1; d <= difficulties; ++d) {
      const Base& base = bases[pick_base(rng)];
      std::string text = base.text;
      // The set number in the title and `d` in the version keep two texts from being equal even
      // when they come from the same base, and keep the file names in a folder distinct.
      const std::string version = base.version + " " + std::to_string(d);
      set_field(text, "Title", title);
      // Every other set has Japanese names beside the romanised ones, which the index keeps too.
      const bool japanese = set % 2 == 1;
      set_field(text, "TitleUnicode", japanese ? "夜明けの歌 " + std::to_string(set) : title);
      set_field(text, "Artist", lead.artist);
      set_field(text, "ArtistUnicode", japanese ? "星野 " + lead.artist : lead.artist);
      set_field(text, "Version", version);
      set_field(text, "BeatmapSetID", std::to_string(100000 + set));
      const std::string name =
          safe_name(lead.artist + " - " + title + " (" + base.creator + ") [" + version + "].osu");
      if (!write_bytes(dir / name, text)) {
        std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
        return 1;
      }
      ++osu_files;
      osu_bytes += text.size();
    }
    std::vector<std::pair<fs::path, std::uint64_t>> extras;
    extras.emplace_back(dir / "audio.mp3", uniform(2'500'000, 6'000'000));
    extras.emplace_back(dir / "bg.jpg", uniform(150'000, 1'500'000));
    // `n` is drawn once in the initialiser; a draw in the condition would change the limit at
    // every pass.
    for (std::uint64_t h = 0, n = uniform(0, 10); h < n; ++h) {
      extras.emplace_back(dir / ("soft-hitnormal" + std::to_string(h + 1) + ".wav"),
                          uniform(5'000, 60'000));
    }
    if (uniform(1, 10) == 1) {
      fs::create_directories(dir / "SB", ec);
      for (std::uint64_t s = 0, n = uniform(5, 20); s < n; ++s) {
        extras.emplace_back(dir / "SB" / ("sprite" + std::to_string(s) + ".png"),
                            uniform(20'000, 400'000));
      }
    }
    for (const auto& [path, size] : extras) {
      const auto ext = path.extension().string();
      // The lengths are explicit because the first header contains zero bytes: built from a plain
      // C string, it would end after four bytes.
      const std::string_view header = ext == ".mp3"   ? std::string_view("ID3\x04\0\0\0\0\0\0", 10)
                                      : ext == ".jpg" ? std::string_view("\xFF\xD8\xFF\xE0", 4)
                                      : ext == ".png" ? std::string_view("\x89PNG\r\n\x1A\n", 8)
                                                      : std::string_view("RIFF", 4);
      if (!write_sparse(path, header, size)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      ++other_files;
      // Adds the size the file reports, not the few header bytes actually written.
      other_bytes += size;
    }
  }
  std::printf("%ld sets, %llu .osu files (%.1f MB), %llu other files (%.1f MB apparent)\n", sets,
              static_cast<unsigned long long>(osu_files), osu_bytes / 1e6,
              static_cast<unsigned long long>(other_files), other_bytes / 1e6);
  return 0;
}
