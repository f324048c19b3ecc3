// Commands that take a path, run while another writer keeps exchanging a granted subfolder with
// a link to a folder outside every grant: each answer comes from the granted folder or is a
// refusal, and nothing outside is opened or written. A save pick holds for one write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files_opened.hpp"
#include "quarn/archive/difficulties.hpp"
#include "quarn/catalog/items.hpp"
#include "quarn/catalog/search.hpp"
#include "quarn/common/digest.hpp"
#include "quarn/common/files.hpp"
#include "quarn/common/test_switches.hpp"
#include "quarn/download/file_names.hpp"
#include "raw_zip.hpp"
#include "scope_fixture.hpp"
#include "share_service.hpp"
#include "test_support.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using path_scope::NOT_CHOSEN;
using test::build_zip;
using test::file_entry;

const std::string OSU = "osu file format v14\n[Metadata]\nTitle:T\nVersion:Hard\n";

// Exchanges `folder` with a link beside it, over and over, until stopped, a time bound passes
// or a round bound is reached; it leaves the folder in place.
class Exchanger {
 public:
  Exchanger(const fs::path& folder, const fs::path& link)
      : thread_([this, folder, link] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          for (int round = 0;
               round < 2'000'000 && !stop_ && std::chrono::steady_clock::now() < until; ++round) {
            exchange(folder, link);
            exchange(folder, link);
            ++rounds_;
          }
        }) {}
  ~Exchanger() { stop(); }
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Puts the folder back should an exchange have failed on the way.
  static void restore(const fs::path& folder, const fs::path& link) {
    if (fs::is_symlink(folder)) exchange(folder, link);
  }
  int rounds() const { return rounds_; }

 private:
  static void exchange(const fs::path& a, const fs::path& b) {
    constexpr unsigned RENAME_EXCHANGE_FLAG = 2;
    ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE_FLAG);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

class SwappedPlace : public test::ScopeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    test_build::test_switches().without_openat2.store(GetParam());
    path_scope::grant_pick(granted, path_scope::Pick::folder);
  }
  void TearDown() override {
    test_build::test_switches().without_openat2.store(false);
    ScopeTest::TearDown();
  }
  const fs::path granted = dir / "granted";
  const fs::path sub = granted / "sub";
  const fs::path outside = dir / "outside";
};

TEST_P(SwappedPlace, CommandsReadOnlyTheGrantedFolderWhileItIsExchangedForALink) {
  // The same names inside the grant and outside it, with other contents outside.
  const std::string inside_zip = build_zip({file_entry("a.osu", OSU)});
  const std::string outside_zip = build_zip({file_entry("a.osu", OSU + "Outside\n")});
  for (const auto& [folder, zip] : {std::pair{sub, inside_zip}, std::pair{outside, outside_zip}}) {
    test::write_file(folder / "a.osz", zip);
    test::write_file(folder / "set" / "a.osu", OSU);
    // Names are stored as they are in an archive, whatever its compression.
    test::write_file(folder / "set" / (folder == outside ? "secret.txt" : "mine.txt"), "x");
  }
  // Backups written by the export itself, so that both parse: "light" inside, "dark" outside.
  for (const auto& [file, theme] :
       {std::pair{sub / "backup.json", "light"}, std::pair{outside / "backup.json", "dark"}}) {
    path_scope::grant_pick(file, path_scope::Pick::save_file);
    ASSERT_TRUE(call("export_settings_backup",
                     {{"path", file.string()}, {"language", "en"}, {"theme", theme}}));
  }
  // Only the granted folder is left granted.
  path_scope::forget_grants_of_this_run();
  path_scope::grant_pick(granted, path_scope::Pick::folder);
  const fs::path link = granted / "link";
  fs::create_directory_symlink(outside, link);
  const fs::path out = dir / "exports";
  fs::create_directories(out);
  const std::string inside_sha = digest::sha256_hex(inside_zip);
  // Downloads of the inside archive, shared and in the catalog. The outside folder holds a file
  // under the name it is published as, which a lookup by path would read or replace.
  fake::ShareService service;
  const std::string held =
      service.add_content({.bytes = inside_zip,
                           .title = "Song",
                           .artist = "Artist",
                           .difficulties = {{"a.osu", "Hard", digest::md5_hex(OSU)}},
                           .published = true});
  const std::string code = service.add_share({.title = "Shared", .items = {held}});
  const auto listed = catalog::get_catalog_item(service.base_url(), held);
  ASSERT_TRUE(listed) << listed.error();
  // A set of eight difficulties, downloaded a different few at a time, so that every call makes
  // a new cut in the folder rather than finding the last one there.
  std::vector<test::RawEntry> eight;
  std::vector<fake::Difficulty> eight_listed;
  std::set<std::string> eight_md5s;
  for (int n = 0; n < 8; ++n) {
    const std::string name = "d" + std::to_string(n) + ".osu";
    const std::string osu = OSU + "Source:" + std::to_string(n) + "\n";
    eight.push_back(file_entry(name, osu));
    eight_listed.push_back({name, "Hard", digest::md5_hex(osu)});
    eight_md5s.insert(digest::md5_hex(osu));
  }
  const std::string held_set = service.add_content(
      {.bytes = build_zip(eight), .title = "Set", .difficulties = eight_listed});
  const std::string set_code = service.add_share({.title = "Set", .items = {held_set}});
  int cuts = 0;
  const auto some_of_eight = [&] {
    const int mask = 1 + (cuts++ % 254);
    std::vector<std::string> chosen;
    for (int n = 0; n < 8; ++n)
      if ((mask & (1 << n)) != 0) chosen.push_back("d" + std::to_string(n) + ".osu");
    return chosen;
  };
  // The cut is named in the granted folder (it is read once the exchange has ended).
  std::vector<fs::path> cut;
  const auto cut_into_sub = [&](const ordered_json& v) {
    if (!v.at("already_in_folder").empty()) return false;
    const std::vector<std::string> named = v.at("downloaded");
    if (named.size() != 1 || fs::path(named[0]).parent_path() != sub) return false;
    cut.emplace_back(named[0]);
    return true;
  };
  for (const auto* title : {"Song", "Artist - Song"})
    test::write_file(outside / share_download::safe_filename(title, held, "beatmap"), outside_zip);
  // The archive named is in the granted folder (it is read only once the exchange has ended).
  std::vector<fs::path> fetched;
  const auto fetched_into_sub = [&](const ordered_json& v) {
    if (v.contains("failures") && !v.at("failures").empty()) return false;
    std::vector<std::string> named = v.at("downloaded");
    for (const auto& p : v.at("already_in_folder")) named.push_back(p);
    if (named.size() != 1 || fs::path(named[0]).parent_path() != sub) return false;
    fetched.emplace_back(named[0]);
    return true;
  };

  int exported = 0;
  // An export of `source` into a file of its own, named in a save dialog.
  const auto export_of = [&](const fs::path& source, const std::string& prefix) {
    return [&, source, prefix] {
      const fs::path file = out / (prefix + std::to_string(++exported) + ".osz");
      path_scope::grant_pick(file, path_scope::Pick::save_file);
      return json{
          {"sourcePath", source.string()}, {"destinationPath", file.string()}, {"kind", "osz"}};
    };
  };
  const auto packs_the_granted_set = [](const ordered_json& v) {
    const std::string packed = test::read_file(v.get<std::string>());
    return packed.find("mine.txt") != std::string::npos &&
           packed.find("secret.txt") == std::string::npos;
  };
  struct Row {
    std::string name;
    std::function<json()> args;
    // Whether a successful answer came from inside the grant.
    std::function<bool(const ordered_json&)> from_inside;
  } rows[] = {
      {"validate_content",
       [&] {
         return json{{"path", (sub / "a.osz").string()}};
       },
       [&](const ordered_json& v) { return v.at("sha256") == inside_sha; }},
      {"preview_settings_backup",
       [&] {
         return json{{"path", (sub / "backup.json").string()}};
       },
       [](const ordered_json& v) { return v.at("theme") == "light"; }},
      {"apply_settings_backup",
       [&] {
         return json{{"path", (sub / "backup.json").string()}, {"confirmed", true}};
       },
       [](const ordered_json& v) { return v.at("theme") == "light"; }},
      {"import_archive",
       [&] {
         return json{{"source", (sub / "a.osz").string()},
                     {"destination", (granted / "imported" / std::to_string(++exported)).string()},
                     {"filename", "a.osz"}};
       },
       [&](const ordered_json& v) {
         return digest::sha256_hex(test::read_file(v.get<std::string>())) == inside_sha;
       }},
      {"export_local_content (folder)", export_of(sub / "set", "f"), packs_the_granted_set},
      {"export_local_content (difficulty)", export_of(sub / "set" / "a.osu", "d"),
       packs_the_granted_set},
      {"export_local_content (archive)", export_of(sub / "a.osz", "a"),
       [&](const ordered_json& v) {
         return digest::sha256_hex(test::read_file(v.get<std::string>())) == inside_sha;
       }},
      {"download_share_items",
       [&] {
         return json{{"apiBaseUrl", service.base_url()},
                     {"code", code},
                     {"pin", ""},
                     {"items", json::array({held})},
                     {"directory", sub.string()},
                     {"difficulties", json::object()}};
       },
       fetched_into_sub},
      {"download_share_items (difficulties)",
       [&] {
         return json{{"apiBaseUrl", service.base_url()},
                     {"code", set_code},
                     {"pin", ""},
                     {"items", json::array({held_set})},
                     {"directory", sub.string()},
                     {"difficulties", {{held_set, some_of_eight()}}}};
       },
       cut_into_sub},
      {"download_catalog_items",
       [&] {
         return json{{"apiBaseUrl", service.base_url()},
                     {"items", json::array({json(catalog::to_json(*listed))})},
                     {"directory", sub.string()}};
       },
       fetched_into_sub},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::FilesOpened opened_outside(outside, IN_OPEN | IN_CREATE | IN_MODIFY);
    int answered = 0;
    int refused = 0;
    std::set<std::string> texts;
    {
      Exchanger exchanger(sub, link);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Enough calls to meet the exchange at every step, bounded in time on a loaded machine,
      // and going on until the exchange has been made at least once.
      for (int i = 0;
           (i < 200 && std::chrono::steady_clock::now() < until) || exchanger.rounds() == 0; ++i) {
        const auto reply = call(row.name.substr(0, row.name.find(' ')), row.args());
        if (reply) {
          ++answered;
          EXPECT_TRUE(row.from_inside(*reply)) << reply->dump();
        } else {
          ++refused;
          texts.insert(reply.error().message());
        }
      }
      exchanger.stop();
      Exchanger::restore(sub, link);
      // The exchange did take place meanwhile.
      EXPECT_GT(exchanger.rounds(), 0);
    }
    ASSERT_TRUE(fs::is_directory(sub) && !fs::is_symlink(sub));
    for (const auto& file : std::exchange(fetched, {}))
      EXPECT_EQ(digest::sha256_hex(test::read_file(file)), inside_sha) << file;
    // Each cut holds some of the set's difficulties and nothing else.
    for (const auto& file : std::exchange(cut, {})) {
      const auto listed = archive::list_beatmap_difficulties(file);
      ASSERT_TRUE(listed) << file << ": " << listed.error();
      EXPECT_LT(listed->size(), 8u) << file;
      for (const auto& d : *listed) EXPECT_TRUE(eight_md5s.contains(d.md5)) << file;
    }
    EXPECT_GT(answered + refused, 0);
    // Every refusal says the place was not chosen, or names the link met on the way.
    for (const auto& text : texts) {
      const bool known = text == NOT_CHOSEN || text.find("(os error 40)") != std::string::npos ||
                         text.find("(os error 18)") != std::string::npos ||
                         text.find("(os error 20)") != std::string::npos ||
                         text == "Choose a .osz file or a local content folder" ||
                         text == "Choose an existing destination folder" ||
                         text.ends_with("changed while it was packaged");
      EXPECT_TRUE(known) << text;
    }
    EXPECT_EQ(opened_outside.names(), std::vector<std::string>{});
  }
}

TEST_P(SwappedPlace, ASavePickGrantsOneReplacingWrite) {
  test::write_file(granted / "set" / "a.osu", OSU);
  const fs::path picked = dir / "saves" / "pack.osz";
  fs::create_directories(picked.parent_path());
  const json package = {{"sourcePath", (granted / "set").string()},
                        {"destinationPath", picked.string()},
                        {"kind", "osz"}};
  const json backup = {{"path", picked.string()}, {"language", "en"}, {"theme", "dark"}};
  path_scope::grant_pick(picked, path_scope::Pick::save_file);

  // A write that fails leaves the pick for another try.
  json wrong = package;
  wrong["sourcePath"] = (granted / "missing").string();
  ASSERT_FALSE(call("export_local_content", wrong));
  ASSERT_TRUE(call("export_local_content", package));
  const std::string written = test::read_file(picked);

  // The pick is spent: neither command may write the file again.
  for (const auto& [name, args] :
       {std::pair{"export_local_content", package}, std::pair{"export_settings_backup", backup}}) {
    const auto again = call(name, args);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().message(), NOT_CHOSEN) << name;
  }
  EXPECT_EQ(test::read_file(picked), written);

  // A new pick grants one more write.
  path_scope::grant_pick(picked, path_scope::Pick::save_file);
  ASSERT_TRUE(call("export_settings_backup", backup));
  EXPECT_NE(test::read_file(picked), written);
  const auto third = call("export_settings_backup", backup);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), NOT_CHOSEN);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, SwappedPlace, ::testing::Bool());

}  // namespace
}  // namespace quarn
