// The rescan's commands as the page calls them: through the table and the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "quarn/app/path_scope.hpp"
#include "quarn/common/runtime.hpp"
#include "quarn/library/audio_revocation.hpp"
#include "quarn/library/lazer_opt_in.hpp"
#include "rescan_fixture.hpp"

namespace quarn::library {
namespace {

// The companion's slow health reply holds the rescan in its running state while five more calls go
// through the same dispatcher. Short waits on their answers then show that none of them queues
// behind the scan.
TEST_F(Rescan, RegistryChangesDuringARescanFailAtOnceAndLeaveTheCommandThreadFree) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  const auto id = add(dir, "stable", "S");
  add(lib.make_dir("lazer"), "lazer", "L");
  ASSERT_TRUE(set_lazer_opt_in(true));
  // The delay of 800 must stay longer than the 500 ms waits below. Otherwise an answer that had
  // waited for the scan could still arrive in time and pass.
  companion.reply(slow_health(800)).reply(empty_scan());
  // Atomic because the hook can run on one of the dispatcher's threads while the test thread reads
  // the count.
  std::atomic<int> audio_removed{0};
  set_audio_revocation({[&](AppHandle*, std::int64_t) { ++audio_removed; }, nullptr});

  runtime::SerialExecutor serial;
  runtime::TaskPool pool;
  app::Dispatcher dispatcher(app::command_table(), serial, pool, nullptr);
  // The callback and the caller share ownership of the reply, so it stays alive whichever of them
  // finishes last.
  auto call = [&](const std::string& name, json args) {
    auto reply = std::make_shared<runtime::OneShot<Result<json>>>();
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args),
                                    [reply](const app::Answer& a) { reply->set(a.value()); }));
    return reply;
  };

  const auto scan = call("scan_library_generation", json::object());
  // Wait until the scan has reached its health check. Without this the calls below could arrive
  // before the scan counts as running and be accepted.
  await_calls(companion, "health", 1);
  const auto picked = stable("t", {});
  // The grant plays the user's folder pick, which leaves the running scan as the reason for the
  // refusal.
  path_scope::grant_pick(picked, path_scope::Pick::folder);
  const auto registered =
      call("register_installation", {{"path", picked.string()}, {"kind", "stable"}, {"name", "T"}});
  const auto defaulted = call("set_default_installation", {{"installationId", id}});
  const auto removed = call("unregister_installation", {{"installationId", id}});
  const auto listed = call("list_installations", json::object());
  const auto cancelled = call("cancel_scan", json::object());

  // Each answers while the rescan is still in its slow health check.
  const std::string running = "A library scan is running; try again when it finishes.";
  for (const auto& reply : {registered, defaulted, removed}) {
    const auto answer = reply->wait_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), running);
  }
  const auto list = listed->wait_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(list.has_value());
  // Two entries, S and L: the refused registration added no T and the refused removal kept S.
  EXPECT_EQ(list->value().size(), 2u);
  EXPECT_EQ(cancelled->wait().value(), json(nullptr));
  // A refused removal leaves the installation's audio alone.
  EXPECT_EQ(audio_removed.load(), 0);

  const auto result = scan->wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Scan cancelled by user");
  // The same removal that was refused above now succeeds, so the refusal lasted only as long as
  // the scan.
  const auto after = call("unregister_installation", {{"installationId", id}})->wait();
  EXPECT_EQ(after.value(), json(nullptr));
  EXPECT_EQ(audio_removed.load(), 1);
  set_audio_revocation({});
}

// Runs the commands straight from the table, without a dispatcher, so each call has finished when
// run_command returns.
TEST_F(Rescan, CommandsRescanRevokeAudioAndCancel) {
  const auto dir = stable("s", {{"1 Set/a.osu", osu("A", "Easy")}});
  add(dir, "stable", "S");
  std::atomic<int> revoked{0};
  // Only the second hook is set here. It takes no installation id and is expected once per
  // successful rescan.
  set_audio_revocation({nullptr, [&](AppHandle*) { ++revoked; }});

  const auto& table = app::command_table();
  const auto* scan = table.find("scan_library_generation");
  const auto* cancel = table.find("cancel_scan");
  ASSERT_NE(scan, nullptr);
  ASSERT_NE(cancel, nullptr);
  // The test above relies on these kinds: a cancel has to be answered while a scan is still at
  // work.
  EXPECT_EQ(scan->kind, app::Kind::async);
  EXPECT_TRUE(scan->needs_handle);
  EXPECT_EQ(cancel->kind, app::Kind::immediate);
  EXPECT_TRUE(scan->args.empty());
  EXPECT_TRUE(cancel->args.empty());

  const auto reply = app::run_command(*scan, json::object(), nullptr);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["snapshot"]["beatmaps"].size(), 1u);
  EXPECT_EQ((*reply)["scanned_installations"].size(), 1u);
  EXPECT_EQ(revoked.load(), 1);

  EXPECT_EQ(app::run_command(*cancel, json::object(), nullptr).value(), json(nullptr));
  // Cancelling with no scan running still answers null and leaves the flag set. The rescan below
  // nevertheless fails over the installation kind and not as cancelled, so a leftover flag does
  // not end the next scan.
  EXPECT_TRUE(SCAN_CANCELLED.load());

  // A failed rescan keeps the audio copies.
  auto db = connection().value();
  ASSERT_TRUE(db.exec("INSERT INTO installations(name,kind,path) VALUES('odd','other','" +
                      lib.make_dir("odd").string() + "')"));
  const auto failed = app::run_command(*scan, json::object(), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Unsupported registered installation kind: other");
  // Still the 1 from the first rescan.
  EXPECT_EQ(revoked.load(), 1);
  set_audio_revocation({});
}

}  // namespace
}  // namespace quarn::library
