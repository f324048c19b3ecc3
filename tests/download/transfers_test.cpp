/*
 * Tests the registry that lets identical downloads share one transfer. A key is built from a
 * digest, a selection and a destination; registering it gives either an owner guard or a waiter,
 * and the helpers below insist on one or the other. The owner ends with finish or by going out of
 * scope, and its waiters then read the outcome. The registry is shared by the whole process, so
 * each test registers its owner before its waiters and builds its keys on temporary folders of its
 * own. The tests also follow the temporary files and queue row that an owner holds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quarn/common/beneath.hpp"
#include "quarn/common/text.hpp"
#include "quarn/download/transfers.hpp"
#include "test_support.hpp"

namespace quarn::share_download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 6 + 58 = 64 digits, the length of a SHA-256 in hexadecimal. The capitals give the lower-case
// comparisons something to change.
const std::string DIGEST = "ABCDEF" + std::string(58, '1');

// The file name is fixed, so two keys made here can differ only by folder and selection.
TransferKey key_in(const fs::path& folder, std::optional<std::vector<std::string>> selection = {}) {
  return make_transfer_key(DIGEST, selection, folder / "Song-ABCDEF11.osz");
}

// Takes the registry's mutex itself, so a caller must not already hold it.
bool registered(const TransferKey& key) {
  auto& registry = active_transfers();
  std::lock_guard lock(registry.mutex);
  return registry.map.contains(key);
}

// Expects the key to have no entry yet. The guard is moved out to the caller, whose scope then
// decides when the ownership ends.
TransferOwnerGuard owner_of(const TransferKey& key) {
  auto registration = register_transfer(key);
  EXPECT_TRUE(std::holds_alternative<TransferOwnerGuard>(registration));
  return std::move(std::get<TransferOwnerGuard>(registration));
}

files::OpenedFolder opened(const fs::path& folder) {
  auto made = files::open_folder(folder);
  EXPECT_TRUE(made) << made.error();
  return std::move(*made);
}

// Needs a live owner for an equal key; without one the registration would hold an owner guard and
// std::get would throw.
TransferWaiter waiter_of(const TransferKey& key) {
  auto registration = register_transfer(key);
  EXPECT_TRUE(std::holds_alternative<TransferWaiter>(registration));
  return std::get<TransferWaiter>(registration);
}

TEST(TransferKey, Equality) {
  const fs::path dir = "/music";
  const TransferKey base = key_in(dir, std::vector<std::string>{"b.osu", "a.osu"});
  struct Case {
    const char* what;
    TransferKey other;
    bool equal;
  };
  for (const auto& c : std::vector<Case>{
           {"same selection in another order",
            key_in(dir, std::vector<std::string>{"a.osu", "b.osu"}), true},
           {"digest in lower case",
            make_transfer_key(text::ascii_lower(DIGEST), std::vector<std::string>{"a.osu", "b.osu"},
                              dir / "Song-ABCDEF11.osz"),
            true},
           {"doubled separator",
            make_transfer_key(DIGEST, std::vector<std::string>{"a.osu", "b.osu"},
                              "/music//Song-ABCDEF11.osz"),
            true},
           {"another selection", key_in(dir, std::vector<std::string>{"a.osu"}), false},
           {"another folder", key_in("/other", std::vector<std::string>{"a.osu", "b.osu"}), false},
           {"destination case",
            make_transfer_key(DIGEST, std::vector<std::string>{"a.osu", "b.osu"},
                              "/Music/Song-ABCDEF11.osz"),
            false},
       }) {
    EXPECT_EQ(base == c.other, c.equal) << c.what;
    // Equal keys must hash alike for the map to find them. Unequal keys may collide, so their
    // hashes are not compared.
    if (c.equal) {
      EXPECT_EQ(TransferKeyHash{}(base), TransferKeyHash{}(c.other)) << c.what;
    }
  }
  // No selection and an empty one are the same transfer.
  EXPECT_EQ(key_in(dir), key_in(dir, std::vector<std::string>{}));
  EXPECT_EQ(TransferKeyHash{}(key_in(dir)),
            TransferKeyHash{}(key_in(dir, std::vector<std::string>{})));
  EXPECT_EQ(key_in(dir).item_key, text::ascii_lower(DIGEST));
}

TEST(TransferRegistry, WaitersShareTheOwnersOutcome) {
  test::TempDir dir;
  const TransferKey key = key_in(dir.path());
  auto owner = owner_of(key);
  std::vector<TransferWaiter> waiters;
  // The owner registered with no selection and these ask with an empty one, so they join it only
  // because the two keys are equal.
  for (int i = 0; i < 4; ++i)
    waiters.push_back(waiter_of(key_in(dir.path(), std::vector<std::string>{})));
  std::vector<TransferResult> results(waiters.size());
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector already at full size, so the results need no
  // lock; i is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < waiters.size(); ++i)
    threads.emplace_back([&, i] { results[i] = waiters[i].wait(); });

  const DownloadOutcome published = VerifiedArchive{(dir / "Song.osz").string(), true};
  // Some threads may not have reached wait yet; the outcome must reach them whether they come
  // before or after this call.
  owner.finish(published);
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, published);
  }
  EXPECT_FALSE(registered(key));
  // A request after the entry is gone starts a transfer of its own.
  auto next = owner_of(key);
  next.finish(DownloadOutcome{AlreadyInLibrary{"Song"}});
}

TEST(TransferRegistry, SeparateKeysRunApart) {
  test::TempDir one, two;
  auto first = owner_of(key_in(one.path()));
  auto second = owner_of(key_in(two.path()));
  // Same folder as the first key, so the selection alone keeps them apart.
  auto third = owner_of(key_in(one.path(), std::vector<std::string>{"a.osu"}));
  const auto waiter = waiter_of(key_in(one.path()));
  second.finish(fail("Download canceled"));
  third.finish(DownloadOutcome{AlreadyInLibrary{"Song"}});
  first.finish(DownloadOutcome{VerifiedArchive{"/one", false}});
  // The other two transfers finished first with different results, so an outcome crossing between
  // keys would show here.
  EXPECT_EQ(waiter.wait(1s), TransferResult(VerifiedArchive{"/one", false}));
}

// An owner that ends any other way: its waiters get the guard's message, its row fails
// unless the user cancelled it, its temporary files go and so does its entry.
TEST(TransferRegistry, ADroppedOwnerReleasesEverything) {
  test::TempDir dir;
  const auto queue = queue::QueueManager::create(dir / "queue.db").value();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    const TransferKey key =
        key_in(dir.path(), std::vector<std::string>{cancel ? "c.osu" : "d.osu"});
    const auto id =
        queue.enqueue_download("Song", DIGEST, "https://s.example/a", 10, dir / "x").value();
    // Declared outside the block so that the waiter outlives the owner and can be read after the
    // guard is gone.
    std::optional<TransferWaiter> waiter;
    {
      // Never finished: the end of this block is what ends the transfer.
      auto owner = owner_of(key);
      owner.attach_row(queue, id, queue.claim_task(id).value());
      ASSERT_TRUE(queue.mark_progress(id, 3));
      test::write_file(dir / ".temp", "partial");
      owner.temp_files()->add(opened(dir.path()), ".temp");
      waiter = waiter_of(key);
      if (cancel) {
        ASSERT_TRUE(queue.cancel_download(id).value());
      }
    }
    EXPECT_EQ(waiter->wait(1s), TransferResult(fail(std::string(OWNER_GONE))));
    EXPECT_FALSE(registered(key));
    EXPECT_FALSE(fs::exists(dir / ".temp"));
    // The second round finds two rows, a failed one and then a cancelled one, so front() must be
    // the newest for the status to match.
    const auto rows = queue.list_tasks().value();
    EXPECT_EQ(rows.front().status, cancel ? "Canceled" : "Failed");
    // Failed by the owner, not found interrupted: the claim was still held.
    EXPECT_EQ(rows.front().error, std::nullopt);
  }
}

TEST(TransferRegistry, AFailedFinishGivesItsMessageAndCleansUp) {
  test::TempDir dir;
  const TransferKey key = key_in(dir.path());
  std::optional<TransferWaiter> waiter;
  {
    auto owner = owner_of(key);
    test::write_file(dir / ".temp", "partial");
    owner.temp_files()->add(opened(dir.path()), ".temp");
    waiter = waiter_of(key);
    owner.finish(fail("Download canceled"));
    // finish drops the entry at once, while the temporary file stays until the guard itself is
    // destroyed at the end of the block.
    EXPECT_FALSE(registered(key));
    EXPECT_TRUE(fs::exists(dir / ".temp"));
  }
  EXPECT_FALSE(fs::exists(dir / ".temp"));
  EXPECT_EQ(waiter->wait(1s), TransferResult(fail("Download canceled")));
}

// The files go by their names in the folder they were made in: a link put in that folder's
// place leads the removal nowhere else.
TEST(TransferRegistry, TemporariesGoFromTheFolderTheyWereMadeIn) {
  test::TempDir dir;
  fs::create_directories(dir / "place");
  test::write_file(dir / "place" / ".temp", "partial");
  test::write_file(dir / "other" / ".temp", "someone else's");
  TempFiles temps;
  // The folder is opened before the rename, so the handle still refers to it under its new name
  // "moved".
  temps.add(opened(dir / "place"), ".temp");
  fs::rename(dir / "place", dir / "moved");
  fs::create_directory_symlink(dir / "other", dir / "place");
  EXPECT_TRUE(temps.delete_all());
  EXPECT_FALSE(fs::exists(dir / "moved" / ".temp"));
  EXPECT_EQ(test::read_file(dir / "other" / ".temp"), "someone else's");
}

TEST(TransferRegistry, AWaiterGivesUpWhileTheOwnerGoesOn) {
  test::TempDir dir;
  const TransferKey key = key_in(dir.path());
  auto owner = owner_of(key);
  owner.temp_files()->add(opened(dir.path()), ".published");
  const auto waiter = waiter_of(key);
  // The owner has not finished, so this wait runs out its 20 ms; giving up must leave the entry in
  // place.
  EXPECT_EQ(waiter.wait(20ms), TransferResult(fail(std::string(WAIT_TIMED_OUT))));
  EXPECT_TRUE(registered(key));
  // Takes the name off the list of files to delete, as for a file that is to stay after the
  // transfer.
  owner.temp_files()->forget(".published");
  owner.finish(DownloadOutcome{VerifiedArchive{"/done", false}});
  // The outcome stays readable for a waiter that registered in time.
  EXPECT_EQ(waiter.wait(1s), TransferResult(VerifiedArchive{"/done", false}));
}

}  // namespace
}  // namespace quarn::share_download
