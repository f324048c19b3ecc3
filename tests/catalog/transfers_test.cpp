// Catalog download authorization, downloads to a folder and imports into stable, against the
// fake service and its object storage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "../download/delivery_fixture.hpp"
#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/catalog/downloads.hpp"
#include "quarn/catalog/imports.hpp"
#include "quarn/catalog/search.hpp"
#include "quarn/common/text.hpp"
#include "quarn/config/service_hosts.hpp"
#include "quarn/library/installations.hpp"

namespace quarn::catalog {
namespace {
namespace fs = std::filesystem;
namespace routes = fake::routes;
using namespace std::chrono_literals;
using share_download::StableImportReport;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The helpers put content into the fake service and read it back through the client, so the
// digests and sizes under test are those a user would get from the catalog. Tests then call the
// download or import functions and look at the report, the request log and the folders on disk.
class CatalogTransfers : public test::DeliveryTest {
 protected:
  // Staging folders of imports are created in here, so a test can list it to see whether a run
  // cleaned up after itself.
  test::OwnTempFolder temp;

  std::string base() const { return service.base_url(); }
  // A published beatmap of its own, as the catalog lists it.
  CatalogItem publish(const std::string& title, const std::string& artist = "Artist",
                      unsigned seed = 1) {
    // The seed varies the archive bytes, and the digest with them. Tests that publish several
    // beatmaps give them different seeds so that they don't become one item.
    const std::string sha = service.add_content({.bytes = test::beatmap_set(3000, seed),
                                                 .title = title,
                                                 .artist = artist,
                                                 .difficulties = test::set_difficulties(),
                                                 .published = true});
    return get_catalog_item(base(), sha).value();
  }
  // The archive is built from the title, so skins with different titles have different content
  // without a seed.
  CatalogItem publish_skin(const std::string& title) {
    const std::string sha = service.add_content({.bytes = test::skin_archive(title),
                                                 .content_type = "skin",
                                                 .title = title,
                                                 .artist = "Maker",
                                                 .published = true});
    return get_catalog_item(base(), sha).value();
  }
  // Seeds start at 100, away from the small ones that tests pass to publish directly.
  std::vector<CatalogItem> publish_many(std::size_t count) {
    std::vector<CatalogItem> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(publish("Song " + std::to_string(i), "Artist", static_cast<unsigned>(i + 100)));
    return out;
  }
  // Copies the fields that a collection import later compares with the service. The position is 1
  // for every entry, so the order of a collection in these tests is the order of its vector.
  static CatalogCollectionItem entry_of(const CatalogItem& item) {
    return {.sha256 = item.sha256,
            .item_type = item.item_type,
            .title = item.title,
            .artist = item.artist,
            .creator = item.creator,
            .file_size = item.file_size,
            .position = 1,
            .difficulties = item.difficulties};
  }
  // Creates an empty collection in the service to obtain a real id, then fills the entries in on
  // the client side alone. Tests can therefore alter the entries without changing anything the
  // service holds.
  CatalogCollection collection_of(const std::vector<CatalogItem>& items) {
    // This session reader hands out the same token for whatever account is asked for.
    const auto made = create_catalog_collection(
                          [](std::string_view) -> Result<std::optional<std::string>> {
                            return std::optional<std::string>("tok");
                          },
                          "me", base(), "Mine", "", true)
                          .value();
    CatalogCollection collection{.id = made.id};
    for (const auto& item : items) collection.items.push_back(entry_of(item));
    return collection;
  }
  // Registers the folder as a stable installation and returns the id that imports need. Tests call
  // make_dir with the same name again to get its path.
  std::int64_t stable() {
    return library::register_installation(library.make_dir("stable").string(), "stable", "S")
        .value()
        .id;
  }
  // The grants reply the service would give, changed.
  std::string batch_reply(const std::vector<CatalogItem>& items,
                          const std::function<void(json&)>& change) {
    // Grants are built in the order of the selection, with digests in lower case.
    json grants = json::array();
    for (const auto& item : items) {
      grants.push_back(
          {{"sha256", text::ascii_lower(item.sha256)},
           {"download_url", fake::ShareService::download_url(text::ascii_lower(item.sha256))},
           {"file_size", item.file_size}});
    }
    // The change runs on the finished array before it is wrapped, so a case can address a grant by
    // its index in the selection.
    change(grants);
    return json{{"grants", grants}}.dump();
  }
};

// The selection is checked without any service. The 101 items are copies of one another, yet the
// count message is expected, so the count is judged before repeats.
TEST(CatalogSelection, CountSizeAndRepeatsAreCheckedInOrder) {
  // Everything except the digest and the size is valid and fixed, so a refusal has to come from
  // one of those two or from the number of items.
  auto item = [](std::string sha, std::uint64_t size) {
    CatalogItem i{.sha256 = std::move(sha),
                  .item_type = "beatmap",
                  .title = "Title",
                  .artist = "Artist",
                  .creator = "Creator",
                  .difficulties = {{"a/Hard.osu", "Hard", std::nullopt}},
                  .file_size = size,
                  .created_at = "2026-01-01T00:00:00Z"};
    return i;
  };
  const std::string a(64, 'a'), b(64, 'b');
  // The overflow case adds 2 to the largest 64-bit value, which would wrap around to 1 and slip
  // under the size limit if the addition were not checked. Two items of 262,144,000 bytes make
  // 524,288,000, which is under the limit. Repeats are found without regard to letter case, and a
  // size of 0 makes an item invalid.
  struct Case {
    const char* what;
    std::vector<CatalogItem> items;
    std::string message;
  } cases[] = {
      {"none", {}, "Select between 1 and 100 catalog items"},
      {"101", std::vector<CatalogItem>(101, item(a, 1)), "Select between 1 and 100 catalog items"},
      {"exactly 1 GiB", {item(a, 262'144'000), item(b, 262'144'000)}, "ok"},
      {"overflow", {item(a, ~0ull), item(b, 2)}, "Catalog selection size overflow"},
      {"same digest in another case",
       {item(a, 1), item(upper(a), 1)},
       "Catalog selection contains duplicate items"},
      {"invalid item", {item(a, 0)}, "Catalog response contained invalid item metadata"},
  };
  for (const auto& c : cases) {
    const auto checked = validate_catalog_import_selection(c.items);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().message(), c.message) << c.what;
  }
  // The 1 GiB edge itself.
  std::vector<CatalogItem> edge;
  // Four items of 262,144,000 bytes make 1,048,576,000. The fifth brings the remaining 25,165,824,
  // so the total is exactly 1,073,741,824 bytes.
  for (int i = 0; i < 4; ++i)
    edge.push_back(item(std::string(64, static_cast<char>('a' + i)), 262'144'000));
  edge.push_back(item(std::string(64, 'f'), 1'073'741'824 - 4ull * 262'144'000));
  EXPECT_TRUE(validate_catalog_import_selection(edge));
  // One byte more on the last item takes the total over the limit, which shows that the limit
  // itself is included.
  edge.back().file_size += 1;
  EXPECT_EQ(validate_catalog_import_selection(edge).error(),
            "Catalog selection exceeds the 1 GiB transfer limit");
}

// A grant is accepted when its digest was selected, its size agrees and its address points to the
// approved storage. Order and letter case don't matter, because grants are matched by digest, but
// the set has to be complete and free of repeats.
TEST_F(CatalogTransfers, BatchGrantsAreMatchedToTheSelection) {
  CatalogItem first = publish("One");
  CatalogItem second = publish("Two", "Artist", 2);
  // One selected digest is put in capitals to show that both the request and the keys of the
  // returned grants use lower case.
  first.sha256 = upper(first.sha256);
  const std::vector<CatalogItem> items{first, second};
  const auto granted = request_catalog_batch_download(base(), items);
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ(granted->size(), 2u);
  EXPECT_TRUE(granted->contains(text::ascii_lower(first.sha256)));
  // Identifiers go out in lower case.
  EXPECT_EQ(json::parse(service.log_for(routes::CATALOG_BATCH_DOWNLOAD)[0].body)["sha256"][0],
            text::ascii_lower(first.sha256));

  // The real storage host is needed for the near misses: the right host over plain http, and the
  // right host with another port.
  const std::string host = fake::ShareService::storage_host();
  // A missing grant is noticed by the number of grants. With one grant twice the number is still
  // right, so that case needs the check for repeats to be caught.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string message;
  } cases[] = {
      {"other order, capitals",
       [](json& g) {
         // Reordered and in capitals, the grants still belong to the same items and must be
         // accepted.
         std::swap(g[0], g[1]);
         g[0]["sha256"] = upper(g[0]["sha256"]);
       },
       "ok"},
      {"one missing", [](json& g) { g.erase(1); },
       "Catalog batch authorization did not match the selection"},
      {"unselected item", [](json& g) { g[1]["sha256"] = std::string(64, 'e'); },
       "Catalog batch grant metadata did not match the selection"},
      {"size off by one",
       [](json& g) { g[1]["file_size"] = g[1]["file_size"].get<std::uint64_t>() + 1; },
       "Catalog batch grant metadata did not match the selection"},
      {"one twice, other missing", [](json& g) { g[1] = g[0]; },
       "Catalog batch authorization contains duplicate grants"},
      {"plain http", [&](json& g) { g[1]["download_url"] = "http://" + host + "/o/x"; },
       "Transfers require HTTPS (HTTP is allowed only for loopback development)"},
      {"another host", [](json& g) { g[1]["download_url"] = "https://storage.example.org/o/x"; },
       "Upload authorization points to an unapproved object-storage host"},
      {"another port", [&](json& g) { g[1]["download_url"] = "https://" + host + ":8443/o/x"; },
       "Upload authorization points to an unapproved object-storage host"},
      {"bad digest", [](json& g) { g[1]["sha256"] = "xyz"; }, "Invalid catalog content identifier"},
  };
  for (const auto& c : cases) {
    // Drops steering left over from the case before, so that this request gets the reply built for
    // it.
    service.clear_steering();
    service.steer(routes::CATALOG_BATCH_DOWNLOAD,
                  {.body = batch_reply(items, c.change), .times = 1});
    const auto result = request_catalog_batch_download(base(), items);
    EXPECT_EQ(result ? std::string("ok") : result.error().message(), c.message) << c.what;
  }
  // Just the status is steered and the service's own grants remain in the body, so success here
  // means that 201 is accepted like 200.
  service.steer(routes::CATALOG_BATCH_DOWNLOAD, {.status = 201, .times = 1});
  EXPECT_TRUE(request_catalog_batch_download(base(), items));
  service.steer(routes::CATALOG_BATCH_DOWNLOAD, {.status = 503, .times = 1});
  EXPECT_EQ(request_catalog_batch_download(base(), items).error(),
            "Catalog batch authorization failed (503)");
  // Authorization alone must not fetch content: after all these calls the object storage has seen
  // no request.
  EXPECT_EQ(object_gets(), 0u);
}

// Collection grants follow stricter rules than batch grants: a status of 201 is refused, and the
// collection id in the reply must match letter for letter, so an id in capitals fails.
TEST_F(CatalogTransfers, CollectionGroupGrantsAreMatchedToTheGroup) {
  const std::vector<CatalogItem> items{publish("One"), publish("Two", "Artist", 2)};
  const CatalogCollection collection = collection_of(items);
  // The unchanged exchange has to succeed first; otherwise the refusals below could come from a
  // bad setup.
  ASSERT_TRUE(request_catalog_collection_download(base(), collection.id, collection.items));
  // Builds a valid reply apart from what the case alters, either the collection id or the list of
  // grants.
  const auto reply = [&](std::string id, std::function<void(json&)> change) {
    json grants = json::array();
    for (const auto& item : items)
      grants.push_back({{"sha256", item.sha256},
                        {"download_url", fake::ShareService::download_url(item.sha256)},
                        {"file_size", item.file_size}});
    change(grants);
    return json{{"collection_id", id}, {"grants", grants}, {"next_offset", 1}}.dump();
  };
  // An empty body or status leaves that part of the service's own reply alone, so the first case
  // differs from a good answer by its status and nothing else.
  struct Case {
    const char* what;
    std::optional<std::string> body;
    std::optional<int> status;
    std::string message;
  } cases[] = {
      {"status 201", std::nullopt, 201, "Collection download authorization failed (201)"},
      {"id in capitals", reply(upper(collection.id), [](json&) {}), std::nullopt,
       "Collection download authorization did not match the selection"},
      {"a page with fewer grants", reply(collection.id, [](json& g) { g.erase(1); }), std::nullopt,
       "Collection download authorization did not match the selection"},
      {"a grant twice", reply(collection.id, [](json& g) { g[1] = g[0]; }), std::nullopt,
       "Collection download grant metadata did not match the selection"},
      {"size off by one",
       reply(collection.id,
             [](json& g) { g[0]["file_size"] = g[0]["file_size"].get<std::uint64_t>() - 1; }),
       std::nullopt, "Collection download grant metadata did not match the selection"},
      {"another host",
       reply(collection.id,
             [](json& g) { g[0]["download_url"] = "https://storage.example.org/o/x"; }),
       std::nullopt, "Upload authorization points to an unapproved object-storage host"},
  };
  for (const auto& c : cases) {
    service.clear_steering();
    service.steer(routes::CATALOG_COLLECTION_DOWNLOAD,
                  {.status = c.status, .body = c.body, .times = 1});
    const auto result =
        request_catalog_collection_download(base(), collection.id, collection.items);
    EXPECT_EQ(result ? std::string("ok") : result.error().message(), c.message) << c.what;
  }
  // Remembers how many authorization requests were sent so far. The two refusals below are decided
  // on the client, so the number must be the same afterwards.
  const auto sent = service.log_for(routes::CATALOG_COLLECTION_DOWNLOAD).size();
  auto repeated = collection.items;
  repeated.push_back(repeated.front());
  EXPECT_EQ(request_catalog_collection_download(base(), collection.id, repeated).error(),
            "Collection download metadata is invalid or duplicated");
  EXPECT_EQ(request_catalog_collection_download(base(), "not-a-uuid", collection.items).error(),
            "Collection download selection is invalid");
  EXPECT_EQ(service.log_for(routes::CATALOG_COLLECTION_DOWNLOAD).size(), sent);
}

// Items fail one by one: a damaged download ends up in the failures while the items before and
// after it are saved.
TEST_F(CatalogTransfers, ItemsDownloadIntoTheFolderAndAFailureFailsOnlyItsItem) {
  const std::vector<CatalogItem> items{publish("One"), publish("Two", "", 2),
                                       publish_skin("Three")};
  // Steering applies in the order it was added. The first entry changes nothing and just uses up
  // the first storage request, so the flipped byte hits the second item.
  service.steer(routes::STORAGE_GET, {.times = 1});
  service.steer(routes::STORAGE_GET, {.fault = fake::BodyFault::flipped_byte, .times = 1});
  const auto report = download_catalog_items(base(), items, dir.path().string());
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->downloaded.size(), 2u);
  // The file name ends in the first 8 digits of the digest, ahead of the extension: .osz for
  // beatmaps, .osk for skins.
  EXPECT_EQ(fs::path(report->downloaded[0]).filename(),
            "Artist - One-" + items[0].sha256.substr(0, 8) + ".osz");
  EXPECT_EQ(fs::path(report->downloaded[1]).extension(), ".osk");
  // The second item was published with an empty artist, so its line starts with the title alone.
  EXPECT_EQ(report->failures, std::vector<std::string>{
                                  "Two: Downloaded content failed size or SHA-256 verification"});
  // The three items share a single authorization, and the failed one does not cause another.
  EXPECT_EQ(service.log_for(routes::CATALOG_BATCH_DOWNLOAD).size(), 1u);

  // Refusals before any request: the selection first, then the folder.
  service.clear_log();
  // Selection and folder are both wrong, and the selection is the one reported.
  EXPECT_EQ(download_catalog_items(base(), {}, (dir / "missing").string()).error(),
            "Select between 1 and 100 catalog items");
  EXPECT_EQ(download_catalog_items(base(), items, (dir / "missing").string()).error(),
            "Choose an existing destination folder");
  EXPECT_TRUE(service.log().empty());
}

// An import consults the library and skips what is already held; a download to a folder doesn't,
// and looks at the folder instead.
TEST_F(CatalogTransfers, ABeatmapTheLibraryHoldsIsSkippedByAnImportOnlyUnderItsTitle) {
  const std::int64_t id = stable();
  // Enters the set into the library index for this installation, which is what makes the import
  // below treat the beatmap as held.
  index_set(id, library.make_dir("stable") / "Songs" / "1 Set");
  const std::vector<CatalogItem> items{publish("Held", "")};
  const auto imported = import_selected_catalog_items(base(), items, id);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->skipped, std::vector<std::string>{"Held"});
  // The skip is decided without fetching the content. The same counter reads 1 after the download
  // further down, so that one request was the download's.
  EXPECT_EQ(object_gets(), 0u);
  const auto report = download_catalog_items(base(), items, dir.path().string());
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->downloaded.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(report->downloaded[0]));
  EXPECT_EQ(object_gets(), 1u);
  // Run a second time into the same folder, the download finds its file there and lists it as
  // already present, not as downloaded.
  const auto again = download_catalog_items(base(), items, dir.path().string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->downloaded, std::vector<std::string>{});
  EXPECT_EQ(again->already_in_folder, report->downloaded);
}

// 150 items split into a group of 100 and a group of 50. The second group is authorized after the
// downloads of the first have been made, so its grants are not left waiting while 100 files are
// fetched.
TEST_F(CatalogTransfers, ACollectionIsAuthorisedAHundredAtATimeAfterTheDownloadsBefore) {
  const auto items = publish_many(150);
  const CatalogCollection collection = collection_of(items);
  const auto report = download_catalog_collection(base(), collection, dir.path().string());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->downloaded.size(), 150u);
  EXPECT_TRUE(report->failures.empty());
  // Reduces the log to the two kinds of request whose order matters here.
  std::vector<std::string> sequence;
  for (const auto& request : service.log()) {
    if (request.route == routes::CATALOG_COLLECTION_DOWNLOAD) sequence.push_back("authorize");
    if (request.route == routes::STORAGE_GET) sequence.push_back("get");
  }
  // Two authorizations and 150 downloads make 152. The first authorization is at index 0, its 100
  // downloads fill 1 to 100, and the second follows at 101.
  ASSERT_EQ(sequence.size(), 152u);
  EXPECT_EQ(sequence[0], "authorize");
  EXPECT_EQ(sequence[101], "authorize");
  EXPECT_EQ(std::count(sequence.begin(), sequence.end(), "authorize"), 2);
  EXPECT_EQ(
      json::parse(service.log_for(routes::CATALOG_COLLECTION_DOWNLOAD)[1].body)["sha256"].size(),
      50u);

  service.clear_log();
  // Fills up to 501 entries by going round the first 150 again. The entries repeat, yet the
  // expected message is about the limit, so the number is judged first.
  CatalogCollection too_big = collection;
  while (too_big.items.size() < 501)
    too_big.items.push_back(collection.items[too_big.items.size() % 150]);
  EXPECT_EQ(download_catalog_collection(base(), too_big, dir.path().string()).error(),
            "Collection exceeds the supported download limit");
  too_big.items.clear();
  EXPECT_EQ(download_catalog_collection(base(), too_big, dir.path().string()).error(),
            "This collection has no downloadable items");
  EXPECT_TRUE(service.log().empty());
}

// One run covers a beatmap, a beatmap whose download breaks off, and a skin. The beatmap goes to
// Songs and the skin to Skins, and the broken item doesn't stop the one after it.
TEST_F(CatalogTransfers, ItemsImportIntoStableEachCheckedAndRecorded) {
  const std::int64_t id = stable();
  const std::vector<CatalogItem> items{publish("One", "-Lead"), publish("Two-", "X", 2),
                                       publish_skin("Three")};
  // A neutral entry for the first storage request comes first, so that the truncated body reaches
  // the second item.
  service.steer(routes::STORAGE_GET, {.times = 1});
  service.steer(routes::STORAGE_GET, {.fault = fake::BodyFault::truncated, .times = 1});
  const auto report = import_selected_catalog_items(base(), items, id);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->imported.size(), 2u);
  const fs::path root = library.make_dir("stable");
  EXPECT_EQ(fs::path(report->imported[0]).parent_path(), root / "Songs");
  EXPECT_EQ(fs::path(report->imported[1]).parent_path(), root / "Skins");
  ASSERT_EQ(report->failures.size(), 1u);
  // The failure carries the cleaned title: artist "X" and title "Two-" are joined and lose the
  // hyphen at the end.
  EXPECT_EQ(report->failures[0].title, "X - Two");
  EXPECT_EQ(report->failures[0].error, "Download stream failed");
  EXPECT_FALSE(report->cleanup_warning);
  // The staging folder must be gone after the run even though one item failed.
  EXPECT_EQ(test::names_in(temp.path()), std::vector<std::string>{});

  // The same set again: its folder exists, and the import says so.
  const auto again = import_selected_catalog_items(base(), {items[0]}, id);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->failures.size(), 1u);
  // Importing the same set again ends as a failure and not as a skip, because the import refuses
  // to write over the existing folder. The title shows trimming at the front: "-Lead" becomes
  // "Lead".
  EXPECT_EQ(again->failures[0].title, "Lead - One");
  EXPECT_EQ(again->failures[0].error,
            "Import failed: Beatmap set already installed; refusing overwrite");
}

// The number of items is judged before the installation: 21 items for an id that does not exist
// get the message about the number. An import takes at most 20 items, against 100 for a download
// to a folder.
TEST_F(CatalogTransfers, ImportRefusalsComeBeforeAnyRequest) {
  const std::int64_t id = stable();
  const std::int64_t lazer =
      library::register_installation(library.make_dir("lazer").string(), "lazer", "L").value().id;
  const CatalogItem item = publish("One");
  // Publishing the item above already made a request for its details, which would spoil the check
  // for an empty log at the end.
  service.clear_log();
  struct Case {
    const char* what;
    std::vector<CatalogItem> items;
    std::int64_t installation;
    std::string message;
  } cases[] = {
      {"none", {}, id, "Select between 1 and 20 catalog items"},
      {"21 to a missing installation", std::vector<CatalogItem>(21, item), 424242,
       "Select between 1 and 20 catalog items"},
      {"missing installation", {item}, 424242, "Selected installation is no longer registered"},
      {"lazer", {item}, lazer, "Choose an available registered osu!stable installation"},
      {"same digest in another case",
       {item,
        [&] {
          // The same item with its digest in capitals must count as a repeat.
          CatalogItem i = item;
          i.sha256 = upper(i.sha256);
          return i;
        }()},
       id,
       "Catalog selection contains duplicate items"},
  };
  for (const auto& c : cases) {
    const auto result = import_selected_catalog_items(base(), c.items, c.installation);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.message) << c.what;
  }
  EXPECT_TRUE(service.log().empty());
  // A refused import must not leave a staging folder behind either.
  EXPECT_EQ(test::names_in(temp.path()), std::vector<std::string>{});
}

TEST_F(CatalogTransfers, AStagingFolderThatCannotBeRemovedIsReported) {
  // Root can remove entries from a read-only folder, so the cleanup would succeed and there would
  // be nothing to report.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::int64_t id = stable();
  const std::vector<CatalogItem> items{publish("One")};
  // While the download waits, the temporary folder is made read-only, so the staging folder
  // inside it can be emptied but not removed.
  service.steer(routes::STORAGE_GET, {.delay = 600ms, .times = 1});
  // The import runs on its own thread so the test can change permissions halfway. It borrows the
  // items and the id by reference; if an assertion ends the test early, the future's destructor
  // waits for the thread before those locals are destroyed.
  auto running = std::async(std::launch::async,
                            [&] { return import_selected_catalog_items(base(), items, id); });
  // Polls for at most 300 times 5 ms, or 1.5 seconds, until the staging folder appears. The
  // delayed download leaves 600 ms in which to take the write permission away.
  for (int i = 0; i < 300 && test::names_in(temp.path()).empty(); ++i)
    std::this_thread::sleep_for(5ms);
  const auto staged = test::names_in(temp.path());
  ASSERT_EQ(staged.size(), 1u);
  // The name contains the process id, so folders of different running processes can be told apart.
  EXPECT_TRUE(staged[0].starts_with("quarn-catalog-import-" + std::to_string(::getpid()) + "-"));
  // The staging folder is open to its owner and to nobody else.
  EXPECT_EQ(fs::status(temp.path() / staged[0]).permissions(), fs::perms::owner_all);
  ::chmod(temp.path().c_str(), 0500);
  // Waits for the import to finish, cleanup included, before the permissions are given back;
  // restoring them earlier would let the removal succeed.
  const auto report = running.get();
  ::chmod(temp.path().c_str(), 0700);
  ASSERT_TRUE(report) << report.error();
  // The import itself still counts as done. A failed cleanup adds a warning and does not turn the
  // result into an error.
  EXPECT_EQ(report->imported.size(), 1u);
  EXPECT_TRUE(report->cleanup_warning);
}

// The flag says whether the staging folder was removed. After a failed run a cleanup problem is
// appended to the error text, and after a successful one it sets the warning in the report. With a
// clean removal both pass through unchanged.
TEST(CatalogImportCleanup, AFailedRemovalIsAddedToTheReplyEitherWay) {
  const std::string queue = "Could not initialize verified import queue";
  EXPECT_EQ(finish_import_with_cleanup(fail(queue), false).error(),
            queue + "; temporary staging cleanup failed");
  EXPECT_EQ(finish_import_with_cleanup(fail(queue), true).error(), queue);
  EXPECT_TRUE(finish_import_with_cleanup(StableImportReport{}, false)->cleanup_warning);
  EXPECT_FALSE(finish_import_with_cleanup(StableImportReport{}, true)->cleanup_warning);
}

// Without the queue no item can be imported, so the whole call fails instead of listing a failure
// for every item.
TEST_F(CatalogTransfers, AQueueThatCannotOpenEndsTheRunAndTheStagingFolderGoes) {
  const std::int64_t id = stable();
  const std::vector<CatalogItem> items{publish("One")};
  // A folder at the path of the database keeps it from being opened as a file.
  fs::create_directories(queue::default_db_path());
  const auto result = import_selected_catalog_items(base(), items, id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not initialize verified import queue");
  EXPECT_EQ(test::names_in(temp.path()), std::vector<std::string>{});
  // The queue is opened before the first download, so a failure there costs no transfer.
  EXPECT_EQ(object_gets(), 0u);
}

// The entries of a collection may be out of date, so each is fetched again and its digest, type
// and size are compared before anything is authorized. A single difference refuses the whole
// import.
TEST_F(CatalogTransfers, ACollectionImportRefetchesEveryEntryAndRefusesAChangedOne) {
  const std::int64_t id = stable();
  const std::vector<CatalogItem> items{publish("One"), publish_skin("Two")};
  const CatalogCollection collection = collection_of(items);
  // The setup fetched item details as well; clearing the log leaves the count of two below to the
  // import alone.
  service.clear_log();
  const auto imported = import_catalog_collection_to_installation(base(), collection, id);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->imported.size(), 2u);
  EXPECT_EQ(service.log_for(routes::CATALOG_ITEM).size(), 2u);

  // Another item really held by the service, used further down as a well-formed but wrong reply.
  const CatalogItem unrelated = publish("Other", "Artist", 5);
  // Alters the second entry of a copy. The first still matches, so the import must compare beyond
  // the first entry to notice.
  auto changed = [&](std::function<void(CatalogCollectionItem&)> change) {
    CatalogCollection c = collection;
    change(c.items[1]);
    return c;
  };
  struct Case {
    const char* what;
    CatalogCollection collection;
    std::optional<std::string> reply;
    std::string message;
  } cases[] = {
      {"size changed", changed([](auto& e) { e.file_size += 1; }), std::nullopt,
       "Collection contents changed; refresh the collection before importing"},
      {"type changed", changed([](auto& e) { e.item_type = "beatmap"; }), std::nullopt,
       "Collection contents changed; refresh the collection before importing"},
      {"the reply is another item", collection,
       to_json(CatalogItem([&] {
         // Type and size are made equal to those of the expected item, so the digest is what gives
         // the wrong reply away.
         CatalogItem i = unrelated;
         i.item_type = "skin";
         i.file_size = items[1].file_size;
         return i;
       }()))
           .dump(),
       "Collection contents changed; refresh the collection before importing"},
      {"not a uuid",
       [&] {
         // An id that is not a UUID gets the same message as a wrong number of items.
         CatalogCollection c = collection;
         c.id = "x";
         return c;
       }(),
       std::nullopt, "Choose between 1 and 20 collection items to import"},
      {"repeated entry",
       [&] {
         // The repeat is noticed within the collection's own entries and has its own message.
         CatalogCollection c = collection;
         c.items.push_back(c.items[0]);
         return c;
       }(),
       std::nullopt, "Collection item metadata is invalid or duplicated"},
  };
  for (const auto& c : cases) {
    service.clear_steering();
    service.clear_log();
    // The neutral first entry lets the first item be answered normally, so the prepared reply goes
    // to the second.
    if (c.reply) {
      service.steer(routes::CATALOG_ITEM, {.times = 1});
      service.steer(routes::CATALOG_ITEM, {.body = c.reply, .times = 1});
    }
    const auto result = import_catalog_collection_to_installation(base(), c.collection, id);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.message) << c.what;
    // The comparison must be complete before any download is authorized, so no batch request may
    // appear in the log.
    EXPECT_TRUE(service.log_for(routes::CATALOG_BATCH_DOWNLOAD).empty()) << c.what;
  }
}

// Artist and title are joined with " - " first and the ends trimmed afterwards. An empty artist
// gives " - Song", which becomes "Song", and two empty parts leave nothing. The hyphen in the
// middle of "A - B" is untouched. handover_title joins in the same way but doesn't trim, so its
// separator stays at the front.
TEST(CatalogImportTitle, TrimsSpacesAndHyphensAtBothEnds) {
  EXPECT_EQ(import_title("-X", "Y-"), "X - Y");
  EXPECT_EQ(import_title("", "Song"), "Song");
  EXPECT_EQ(import_title("", ""), "");
  EXPECT_EQ(import_title("A", "B"), "A - B");
  EXPECT_EQ(handover_title("", "Song"), " - Song");
}

// Names, order and types of the arguments are what the page relies on when it calls these
// commands, so a change on one side has to be made on the other.
TEST(CatalogTransferCommands, AreAsynchronousWithThePageArguments) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, app::ArgType>> args;
  } cases[] = {
      {"download_catalog_items",
       {{"apiBaseUrl", app::ArgType::text},
        {"items", app::ArgType::record},
        {"directory", app::ArgType::text}}},
      {"download_catalog_collection",
       {{"apiBaseUrl", app::ArgType::text},
        {"collection", app::ArgType::record},
        {"directory", app::ArgType::text}}},
      {"import_catalog_items_to_installation",
       {{"apiBaseUrl", app::ArgType::text},
        {"items", app::ArgType::record},
        {"installationId", app::ArgType::i64}}},
      {"import_catalog_collection_to_installation",
       {{"apiBaseUrl", app::ArgType::text},
        {"collection", app::ArgType::record},
        {"installationId", app::ArgType::i64}}},
  };
  // The same check covers the four commands: argument list and asynchronous execution.
  for (const auto& c : cases) test::expect_async_command(c.name, c.args);
  // The page's item list is read whole, and a bad member fails before the command runs.
  const auto refused = app::run_command(
      *app::command_table().find("download_catalog_items"),
      json{{"apiBaseUrl", "x"}, {"items", json::array({1})}, {"directory", "/"}}, nullptr);
  // The list holds a number where an item is expected. The error has to name the argument `items`,
  // so the caller can tell which one was unreadable.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("`items`"), std::string::npos);
}

}  // namespace
}  // namespace quarn::catalog
