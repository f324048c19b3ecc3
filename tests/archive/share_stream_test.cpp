/*
 * Scans a beatmap or skin folder, packs it into a ZIP stream and checks the bytes, the refusals
 * and the behaviour when files or readers change midway. collect_entries turns a folder into a
 * list of entries, write_package turns that list into bytes in a pipe, and the
 * stable_package_stream functions run both behind a reader and a task. The pipe is bounded, so a
 * test drains the reader first and then waits on the task, whose result tells a complete package
 * from one cut short. Finished packages are written to disk and read back by the program's own
 * reader, its validator and outside tools.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <thread>

#include "oracle.hpp"
#include "quarn/archive/parallel_deflate.hpp"
#include "quarn/archive/share_stream.hpp"
#include "quarn/archive/validate.hpp"
#include "quarn/common/files.hpp"
#include "read_back.hpp"
#include "test_support.hpp"

namespace quarn::share_stream {
namespace {
namespace fs = std::filesystem;

// Takes two digits at a time, so "504b" gives the bytes 0x50 0x4B. An odd last digit is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// When result is a failure, bytes may still hold the part that arrived before it.
struct Package {
  std::string bytes;
  Status result;
};

// Drains the stream, then asks the task how it ended. A read error and the end of the stream both
// leave the loop, so callers must check result before they use bytes.
Package read_package(const fs::path& folder, bool is_skin = false,
                     const std::vector<fs::path>& selection = {}) {
  auto stream = stable_package_stream_selected(folder, is_skin, selection);
  // A scan refused before any stream exists is reported in the same place as a failure of the
  // task, so tests look in one spot for both.
  if (!stream) return {"", fail(stream.error())};
  Package out;
  char buffer[10000];
  for (;;) {
    auto n = stream->reader.read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    out.bytes.append(buffer, *n);
  }
  out.result = stream->task.wait();
  return out;
}

// Keeps the order of the scan, which lets tests compare order as well as content.
std::vector<std::string> names_of(const std::vector<SourceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.archive_name);
  return out;
}

// The fixed seed gives the same bytes on each run, and a longer result starts with the shorter
// one. Such data hardly compresses, so the packed size stays close to the size asked for.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 rng(42);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Compares the whole package, so even a change that still unpacks correctly, such as another
// header value or compression choice, fails here.
TEST(SharePackage, GoldenBytesOfTheLayout) {
  test::TempDir dir;
  test::write_file(dir / "Set" / "b.txt", "hello");
  test::write_file(dir / "Set" / "a.osu", "[Metadata]\n");
  // Written from the layout table by an independent generator.
  const std::string golden = hex_to_bytes(
      "504b03041400080808000000000000000000ffffffffffffffff05001400612e6f73750100100000000000000000"
      "0000000000000000008bf64d2d494c492c498ce50200504b07082634cc3dffffffffffffffff504b030414000808"
      "08"
      "000000000000000000ffffffffffffffff05001400622e7478740100100000000000000000000000000000000000"
      "cb"
      "48cdc9c90700504b070886a61036ffffffffffffffff504b01023f03140008080800000000002634cc3dffffffff"
      "ff"
      "ffffff05001c0000000000000000000000ffffffff612e6f7375010018000b000000000000000d00000000000000"
      "000"
      "0000000000000504b01023f031400080808000000000086a61036ffffffffffffffff05001c00000000000000000"
      "0"
      "0000ffffffff622e74787401001800050000000000000007000000000000005400000000000000504b06062c0000"
      "0000"
      "0000003f032e000000000000000000020000000000000002000000000000009e00000000000000a2000000000000"
      "0050"
      "4b060700000000400100000000000001000000504b050600000000020002009e000000a20000000000");
  const auto package = read_package(dir / "Set");
  ASSERT_TRUE(package.result) << package.result.error();
  EXPECT_EQ(package.bytes, golden);
}

TEST(SharePackage, AcceptedByTheGateAndTheReferenceToolsAndRepeatable) {
  test::TempDir dir;
  test::write_file(dir / "Set" / "Hard.osu", "[Metadata]\nVersion:Hard\n");
  test::write_file(dir / "Set" / "audio.mp3", random_bytes(600000));
  // The escapes are UTF-8 for a name with two accented letters. A hex escape swallows any hex
  // digits after it, which is why it matters that "t" and "." are not hex digits.
  test::write_file(dir / "Set" / "sb" / "\xc3\xa9t\xc3\xa9.png", std::string(100000, 'p'));
  test::write_file(dir / "Set" / "empty.txt", "");
  const auto first = read_package(dir / "Set");
  ASSERT_TRUE(first.result) << first.result.error();
  const auto second = read_package(dir / "Set");
  ASSERT_TRUE(second.result);
  EXPECT_EQ(first.bytes, second.bytes);
  test::write_file(dir / "p.osz", first.bytes);
  const auto validated = archive::validate_content(dir / "p.osz");
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->archive_entries, 4u);
  EXPECT_TRUE(test::unzip_accepts(dir / "p.osz"));
  EXPECT_TRUE(test::python_zipfile_accepts(dir / "p.osz"));
  // Four files and one subfolder give four entries: the folder sb gets none of its own.
  EXPECT_EQ(collect_entries(dir / "Set", false, {}).value().size(), 4u);
}

// The package of the scanned folder written on the given number of compression threads.
Package package_on_threads(const std::vector<SourceEntry>& entries, std::size_t threads) {
  // Declared before the thread that uses them, pipe and out are destroyed after it, so the writer
  // is joined before they go away.
  runtime::BytePipe pipe(PIPE_CAPACITY);
  Package out;
  // Writing needs its own thread: a package larger than the pipe can only be finished while the
  // loop below empties it.
  std::jthread writer([&] {
    out.result = write_package(pipe, entries, {}, threads);
    // Runs after success and failure alike, so the reader learns that no more bytes will come.
    pipe.close_write();
  });
  char buffer[10000];
  std::string bytes;
  for (;;) {
    auto n = pipe.read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    bytes.append(buffer, *n);
  }
  // The writer stores out.result, so out may be touched and returned only once the thread has
  // ended.
  writer.join();
  out.bytes = std::move(bytes);
  return out;
}

TEST(SharePackage, LargeAndSmallFilesGiveTheSameBytesOnEveryPassAndThreadCount) {
  test::TempDir dir;
  const auto set = dir / "Set";
  std::string chart = "osu file format v14\n\n[HitObjects]\n";
  for (int i = 0; chart.size() < 1'500'000; ++i) {
    chart += std::to_string(i * 37 % 512) + "," + std::to_string(i * 91 % 384) + "," +
             std::to_string(i * 250) + ",1,0,0:0:0:0:\n";
  }
  // The sizes include nothing at all, exactly one compression block and one byte more than a
  // block, where splitting a file into blocks is easiest to get wrong.
  const std::map<std::string, std::string> files{
      {"Insane.osu", chart},
      {"Easy.osu", "[Metadata]\nVersion:Easy\n"},
      {"audio.mp3", random_bytes(900'000)},
      {"bg.jpg", std::string(zip::DEFLATE_BLOCK, 'j')},
      {"empty.txt", ""},
      {"sb/a.png", "tiny"},
      {"sb/b.png", random_bytes(zip::DEFLATE_BLOCK + 1)},
  };
  for (const auto& [name, content] : files) test::write_file(set / name, content);

  // The hash pass and the send pass of an upload may run at the same time.
  auto first = stable_package_stream(set, false);
  auto second = stable_package_stream(set, false);
  ASSERT_TRUE(first && second);
  std::string first_bytes;
  std::string second_bytes;
  char buffer[8192];
  // Reads the two streams in turn so that both tasks keep moving; draining one first would leave
  // the other stuck at a full pipe. If one has ended and returns 0 while the other returns 300,
  // more is true and both are read again.
  for (bool more = true; more;) {
    more = false;
    for (const auto& [stream, bytes] :
         {std::pair{&*first, &first_bytes}, std::pair{&*second, &second_bytes}}) {
      auto n = stream->reader.read(buffer, sizeof buffer);
      ASSERT_TRUE(n) << n.error();
      bytes->append(buffer, *n);
      more = more || *n > 0;
    }
  }
  ASSERT_TRUE(first->task.wait());
  ASSERT_TRUE(second->task.wait());
  EXPECT_EQ(first_bytes, second_bytes);

  const auto entries = collect_entries(set, false, {});
  ASSERT_TRUE(entries) << entries.error();
  // Blocks may be compressed in any order on 8 threads, yet the output must match that of one
  // thread and of the streams above.
  for (const std::size_t threads : {1, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const auto package = package_on_threads(*entries, threads);
    ASSERT_TRUE(package.result) << package.result.error();
    EXPECT_EQ(package.bytes, first_bytes);
  }

  test::write_file(dir / "p.osz", first_bytes);
  const auto back = test::read_all(dir / "p.osz");
  ASSERT_EQ(back.size(), files.size());
  for (const auto& read : back) {
    SCOPED_TRACE(read.entry.name);
    // Stops at an unknown name, since files.at below would throw for it.
    ASSERT_TRUE(files.contains(read.entry.name));
    EXPECT_EQ(read.content, files.at(read.entry.name));
    EXPECT_EQ(read.entry.uncompressed_size, files.at(read.entry.name).size());
  }
  const auto validated = archive::validate_content(dir / "p.osz");
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->size, first_bytes.size());
  EXPECT_TRUE(test::unzip_accepts(dir / "p.osz"));
  EXPECT_TRUE(test::python_zipfile_accepts(dir / "p.osz"));
}

TEST(SharePackage, ScanOrderDepthLinksAndMarkers) {
  test::TempDir dir;
  const auto set = dir / "Set";
  test::write_file(set / "a" / "B.txt", "1");
  test::write_file(set / "a.txt", "2");
  test::write_file(set / "Z.osu", "3");
  test::write_file(set / "b.png", "4");
  test::write_file(dir / "outside" / "secret.txt", "secret");
  ASSERT_EQ(::symlink((dir / "outside" / "secret.txt").c_str(), (set / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (set / "linkdir").c_str()), 0);
  ASSERT_EQ(::mkfifo((set / "fifo").c_str(), 0600), 0);
  fs::path deep = set;
  for (int i = 1; i <= 16; ++i) deep /= "d";
  // This file lies under 15 folders, so its path has 16 parts and is still packed. The one on the
  // next line has 17 parts and is left out without failing the scan.
  test::write_file(deep.parent_path() / "level16.txt", "x");
  test::write_file(deep / "level17.osu", "x");
  const auto entries = collect_entries(set, false, {});
  ASSERT_TRUE(entries) << entries.error();
  const auto names = names_of(*entries);
  // Order is by the bytes of the whole path: "Z" (0x5A) comes before "a" (0x61), and "a.txt"
  // before "a/B.txt" because "." (0x2E) is below "/" (0x2F). The links and the fifo are skipped
  // silently.
  std::vector<std::string> expected{"Z.osu", "a.txt", "a/B.txt", "b.png"};
  std::string level16;
  for (int i = 1; i < 16; ++i) level16 += "d/";
  expected.push_back(level16 + "level16.txt");
  EXPECT_EQ(names, expected);

  // A difficulty the walk never reaches is reported missing.
  EXPECT_EQ(collect_entries(set, false, {deep / "level17.osu"}).error(),
            "One or more selected difficulties are missing from the source folder");

  // An empty expected means that the scan must succeed; otherwise it is the exact error. The cases
  // show that skin.ini is matched without regard to case and at any depth, but as a whole file
  // name, so myskin.ini does not count.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    bool is_skin;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"no difficulty",
            {{"audio.mp3", "x"}},
            false,
            "Selected folder contains no .osu beatmap file"},
           {"nested skin.ini", {{"Skins/SKIN.INI", "x"}}, true, ""},
           {"myskin.ini", {{"myskin.ini", "x"}}, true, "Selected folder contains no skin.ini file"},
           {"executable",
            {{"a.osu", "x"}, {"bin/Tool.DLL", "x"}},
            false,
            "Executable content is not allowed: bin/Tool.DLL"},
           {"backslash in a name", {{"a.osu", "x"}, {"Sub\\notes.txt", "x"}}, false, ""},
       }) {
    SCOPED_TRACE(c.label);
    test::TempDir case_dir;
    for (const auto& [name, content] : c.files) test::write_file(case_dir / "F" / name, content);
    const auto result = collect_entries(case_dir / "F", c.is_skin, {});
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
  }
  EXPECT_EQ(collect_entries(dir / "missing", false, {}).error(),
            "Selected local content is unavailable");
}

TEST(SharePackage, Selection) {
  test::TempDir dir;
  const auto set = dir / "Set";
  for (const char* name : {"1.osu", "2.OSU", "3.osu", "4.osu", "5.osu"})
    test::write_file(set / name, name);
  test::write_file(set / "audio.mp3", "a");
  test::write_file(set / "bg.jpg", "b");
  test::write_file(dir / "other.osu", "x");
  // The selection limits the difficulties alone; audio and images come along regardless. Two
  // spellings of the path to 4.osu lead to one entry.
  const auto chosen =
      collect_entries(set, false, {set / "2.OSU", set / "." / "4.osu", set / "4.osu"});
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(names_of(*chosen), (std::vector<std::string>{"2.OSU", "4.osu", "audio.mp3", "bg.jpg"}));
  const auto package = read_package(set, false, {set / "2.OSU", set / "4.osu"});
  ASSERT_TRUE(package.result);
  test::write_file(dir / "sel.osz", package.bytes);
  EXPECT_EQ(archive::validate_content(dir / "sel.osz")->archive_entries, 4u);

  const std::string refused = "Selected difficulties must be .osu files inside their source folder";
  EXPECT_EQ(collect_entries(set, false, {dir / "other.osu"}).error(), refused);
  EXPECT_EQ(collect_entries(set, false, {set / "audio.mp3"}).error(), refused);
  EXPECT_EQ(collect_entries(set, true, {set / "audio.mp3"}).error(), refused);
  // A path that does not exist gives the system's error, unlike a file that exists but lies too
  // deep for the scan, which is reported as missing from the source folder.
  EXPECT_EQ(collect_entries(set, false, {set / "9.osu"}).error(),
            "No such file or directory (os error 2)");
}

TEST(SharePackage, Limits) {
  test::TempDir dir;
  const auto set = dir / "Set";
  test::write_file(set / "a.osu", "1234");
  test::write_file(set / "big.bin", "");
  // Truncating sets the size without writing the data. With the 4 bytes of a.osu the total is
  // exactly the limit, which is accepted; the next step makes it one byte more, which is refused.
  ASSERT_EQ(::truncate((set / "big.bin").c_str(), static_cast<off_t>(MAX_BEATMAP_PACKAGE - 4)), 0);
  EXPECT_TRUE(collect_entries(set, false, {}));
  ASSERT_EQ(::truncate((set / "big.bin").c_str(), static_cast<off_t>(MAX_BEATMAP_PACKAGE - 3)), 0);
  EXPECT_EQ(collect_entries(set, false, {}).error(),
            "Selected content exceeds the .osz sharing size limit");
  EXPECT_EQ(read_package(set).result.error(),
            "Selected content exceeds the .osz sharing size limit");

  const auto many = dir / "Many";
  test::write_file(many / "a.osu", "x");
  // Starts at 1 because a.osu is already the first file, so the total is exactly MAX_FILES.
  // Numbers 1 to 999 go to d0, 1000 to 1999 to d1 and so on; i == 1 is there to create d0.
  for (std::size_t i = 1; i < MAX_FILES; ++i) {
    const auto sub = many / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0 || i == 1) fs::create_directories(sub);
    files::Fd fd(::open((sub / std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
  }
  // The folder is already at the limit, so counting this link would make the scan fail.
  ASSERT_EQ(::symlink("a.osu", (many / "not-counted").c_str()), 0);
  EXPECT_EQ(collect_entries(many, false, {})->size(), MAX_FILES);
  test::write_file(many / "one-more", "");
  EXPECT_EQ(collect_entries(many, false, {}).error(), "Selected content has too many files");
}

TEST(SharePackage, FilesChangedBeforeTheirTurn) {
  test::TempDir dir;
  const auto set = dir / "Set";
  test::write_file(set / "a.osu", "original");
  test::write_file(set / "b.png", "12345");
  struct Change {
    std::string label;
    std::function<void()> apply;
  };
  for (const auto& c : std::vector<Change>{
           {"rewritten with a new size", [&] { test::write_file(set / "b.png", "123456"); }},
           {"replaced by another file of the same size and time",
            [&] {
              // With size and modification time copied from the old file, what gives the
              // replacement away is that it is a different file on disk.
              struct stat st {};
              ::stat((set / "b.png").c_str(), &st);
              test::write_file(dir / "new.png", "54321");
              const timespec times[2] = {st.st_atim, st.st_mtim};
              ::utimensat(AT_FDCWD, (dir / "new.png").c_str(), times, 0);
              fs::rename(dir / "new.png", set / "b.png");
            }},
           {"touched",
            [&] {
              // Leaves the access time alone and moves the modification time; size and content
              // stay the same, and the file is still refused.
              const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
              ::utimensat(AT_FDCWD, (set / "b.png").c_str(), times, 0);
            }},
           // Last: the set's folder is a link from here on.
           {"its folder swapped for a link to a copy outside", [&] {
              // The scanned paths still resolve, now through the link, to files with the same
              // names and content, so a check by path alone would not notice.
              fs::rename(set, dir / "Set-scanned");
              fs::copy(dir / "Set-scanned", dir / "outside",
                       fs::copy_options::recursive | fs::copy_options::copy_symlinks);
              fs::create_directory_symlink(dir / "outside", set);
            }}}) {
    SCOPED_TRACE(c.label);
    // Undoes the previous change before the new scan, so each case starts from a matching folder
    // and list.
    test::write_file(set / "b.png", "12345");
    const auto entries = collect_entries(set, false, {});
    ASSERT_TRUE(entries);
    c.apply();
    // Nobody reads this pipe, so whatever is written before the refusal has to fit in it.
    runtime::BytePipe pipe(PIPE_CAPACITY);
    EXPECT_EQ(write_package(pipe, *entries).error(),
              "Selected content changed since the scan started");
  }
}

TEST(SharePackage, FileGrowingDuringTheCopy) {
  test::TempDir dir;
  const auto set = dir / "Set";
  // Incompressible and far larger than the pipe and the blocks compressed ahead of it: the task
  // is still copying it when it grows.
  test::write_file(set / "a.bin",
                   random_bytes(4 * (PIPE_CAPACITY + zip::BLOCKS_IN_FLIGHT * zip::DEFLATE_BLOCK)));
  test::write_file(set / "b.osu", "x");
  auto stream = stable_package_stream(set, false);
  ASSERT_TRUE(stream);
  char buffer[4096];
  std::string received;
  // a.bin sorts first, so one byte received means that its entry has begun. The append then counts
  // as a change during the copy, which has a different message from a change found before a file's
  // turn.
  auto n = stream->reader.read(buffer, 1);
  ASSERT_TRUE(n && *n == 1);
  {
    files::Fd fd(::open((set / "a.bin").c_str(), O_WRONLY | O_APPEND));
    ASSERT_EQ(::write(fd.get(), "more", 4), 4);
  }
  for (;;) {
    n = stream->reader.read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    received.append(buffer, *n);
  }
  EXPECT_EQ(stream->task.wait().error(), "Selected content changed during packaging");
  // The stream ended early: no end record was written.
  EXPECT_EQ(received.find("PK\x05\x06"), std::string::npos);
}

TEST(SharePackage, ReaderGivingUpEndsTheTask) {
  test::TempDir dir;
  test::write_file(dir / "Set" / "a.bin", random_bytes(2'000'000));
  test::write_file(dir / "Set" / "b.osu", "x");
  {
    auto stream = stable_package_stream(dir / "Set", false);
    ASSERT_TRUE(stream);
    // A separate handle to the task, so its result can be awaited after the reader is gone.
    auto task = stream->task;
    { const auto dropped = std::move(stream->reader); }
    EXPECT_EQ(task.wait().error(), "pipe closed");
  }
  auto stream = stable_package_stream(dir / "Set", false);
  ASSERT_TRUE(stream);
  // The reader stays open and unread here, so the abort itself must end the task. Just a failure
  // is expected, with no fixed message.
  stream->task.abort();
  EXPECT_FALSE(stream->task.wait());
}

}  // namespace
}  // namespace quarn::share_stream
