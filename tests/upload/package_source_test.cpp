/*
 * Checks how a share source becomes a stream of package bytes, and how upload progress is reported
 * to the page. A source is either a folder, packaged directly, or a lazer identifier, which is
 * validated and then streamed by a companion process that a fake replaces here. The fixture
 * registers a lazer folder in a fresh library, and the identifiers in the tests are built from the
 * id it receives. Lazer sources also need the opt-in, so tests switch it on before they expect
 * anything but the disabled error. Streams are read to their end before the packaging task is
 * asked for its outcome.
 */
#include "quarn/upload/package_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "../library/fresh_library.hpp"
#include "fake_lazer.hpp"
#include "quarn/library/installations.hpp"
#include "quarn/library/lazer_opt_in.hpp"

namespace quarn::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string SET = "11111111-2222-4333-8444-555555555555";
const std::string OTHER_SET = "99999999-2222-4333-8444-555555555555";
const std::string DIFF = "aaaaaaaa-2222-4333-8444-555555555555";
const std::string SKIN = "bbbbbbbb-2222-4333-8444-555555555555";

// What a finished stream gave: the bytes read and the packaging task's own result. Both are kept,
// since a task can fail after part of the package has been delivered.
struct Drained {
  std::string bytes;
  Status outcome;
};

Drained drain(PackageStream& stream) {
  Drained out;
  char chunk[16384];
  for (;;) {
    auto n = stream.reader.read(chunk, sizeof chunk);
    // A read error and the end of the stream both stop the loop. The error itself is dropped,
    // because the reason is taken from the task below.
    if (!n || *n == 0) break;
    out.bytes.append(chunk, *n);
  }
  out.outcome = stream.task.wait();
  return out;
}

// Stands in for the window and stores each payload as JSON text, not as a parsed value, so that a
// test can check the order of its members.
class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, const ordered_json& payload) override {
    // Throws before recording, so a failed send leaves no entry in events.
    if (throws) throw std::runtime_error("no window");
    events.emplace_back(std::string(event), to_json_text(payload));
  }
  void allow_asset(const fs::path&) override {}
  void forbid_asset(const fs::path&) override {}
  bool is_asset_allowed(const fs::path&) const override { return false; }

  bool throws = false;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(UploadProgress, TransferredIsHeldToAKnownTotal) {
  struct Case {
    std::uint64_t transferred, total, want;
  };
  // The transferred count is cut to the total only when the total is known. 700 of 500 becomes
  // 500, while 700 of 0 stays 700, because a total of 0 means that the size is unknown.
  const Case cases[] = {{700, 500, 500}, {700, 0, 700}, {499, 500, 499}, {0, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(upload_progress("Uploading", c.transferred, c.total),
              (UploadProgress{"Uploading", c.want, c.total}))
        << c.transferred << " of " << c.total;
  }
}

TEST(UploadProgress, IsSentToThePageAndASendFailureIsNoFailure) {
  RecordingApp app;
  emit_upload_progress(app, "Hashing", 9, 4);
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "upload-progress");
  EXPECT_EQ(json::parse(app.events[0].second),
            json::parse(R"({"stage":"Hashing","bytesTransferred":4,"totalBytes":4})"));
  // The text the window receives keeps the members in this order.
  EXPECT_EQ(app.events[0].second, R"({"stage":"Hashing","bytesTransferred":4,"totalBytes":4})");
  app.throws = true;
  emit_upload_progress(app, "Failed", 0, 0);  // must not throw
}

// Offers one registered lazer installation and builds source identifiers that name it.
class PackageSource : public ::testing::Test {
 protected:
  void SetUp() override {
    lazer_ = std::make_unique<test::FakeLazerFolder>(library_.data_home() / "lazer");
    auto installed = library::register_installation(lazer_->root().string(), "lazer", "lazer");
    ASSERT_TRUE(installed) << installed.error();
    id_ = std::to_string(installed->id);
  }
  std::string set() const { return "lazer:install:" + id_ + ":set:" + SET; }
  // An empty hash leaves out the last segment, giving the form that names a difficulty by its id
  // alone.
  std::string difficulty(const std::string& set_id, const std::string& hash) const {
    return "lazer:install:" + id_ + ":set:" + set_id + ":diff:" + DIFF +
           (hash.empty() ? "" : ":" + hash);
  }

  // Declared before lazer_ and therefore destroyed after it: the lazer folder lies inside this
  // library's data home.
  test::FreshLibrary library_;
  std::unique_ptr<test::FakeLazerFolder> lazer_;
  std::string id_;
};

TEST_F(PackageSource, AStableFolderIsPackagedByTheSharePackageStream) {
  const fs::path folder = library_.data_home() / "Songs" / "1 Set";
  test::write_file(folder / "a.osu", "osu file format v14\n");
  test::write_file(folder / "audio.mp3", std::string(5000, 'x'));
  auto ours = package_stream(folder, false, {}).value();
  auto direct = share_stream::stable_package_stream_selected(folder, false, {}).value();
  const auto got = drain(ours);
  EXPECT_EQ(got.outcome, ok());
  std::string expected;
  char chunk[4096];
  while (auto n = direct.reader.read(chunk, sizeof chunk)) {
    if (*n == 0) break;
    expected.append(chunk, *n);
  }
  EXPECT_EQ(got.bytes, expected);
  // Two empty streams would also compare equal, so the package must be shown to have content.
  EXPECT_FALSE(got.bytes.empty());
}

TEST_F(PackageSource, LazerSourcesAreCheckedBeforeTheCompanionRuns) {
  test::FakeCompanion fake;
  struct Case {
    const char* name;
    std::string source;
    bool is_skin;
    std::vector<fs::path> difficulties;
    std::string message;
  };
  const Case cases[] = {
      {"a difficulty as the source",
       difficulty(SET, ""),
       false,
       {},
       "Cannot package difficulty directly as a share source; target parent beatmap set"},
      {"a skin as a beatmap",
       "lazer:install:" + id_ + ":skin:" + SKIN,
       false,
       {},
       "Requested beatmap package but source identity is a skin"},
      {"a set as a skin",
       set(),
       true,
       {},
       "Requested skin package but source identity is not a skin"},
      {"a set among the difficulties",
       set(),
       false,
       {set()},
       "Invalid difficulty identity in selected_difficulties: '" + set() + "'"},
      {"a difficulty of another set",
       set(),
       false,
       {difficulty(OTHER_SET, "x.osu")},
       "Selected difficulty belongs to set " + OTHER_SET + ", but package is for set " + SET},
      {"a difficulty of another installation",
       set(),
       false,
       {"lazer:install:999:set:" + SET + ":diff:" + DIFF},
       "Selected difficulty belongs to installation 999, but package is for installation " + id_},
      {"an unregistered installation",
       "lazer:install:998:set:" + SET,
       false,
       {},
       "Lazer installation with ID 998 not found"},
      {"a malformed identifier",
       "lazer:oops",
       false,
       {},
       "Invalid lazer source format (expected lazer:install:...): 'lazer:oops'"},
  };
  // The opt-in is on so that the refusals below come from the identifier checks. With it off, they
  // could be hidden behind LAZER_DISABLED.
  ASSERT_TRUE(library::set_lazer_opt_in(true));
  for (const auto& c : cases) {
    const auto got = package_stream(c.source, c.is_skin, c.difficulties);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.message) << c.name;
  }
  ASSERT_TRUE(library::set_lazer_opt_in(false));
  // The same set identifier is well formed and registered, so the switched-off opt-in is the one
  // thing left to refuse it. The empty call list then shows that neither this nor the cases above
  // started the companion.
  EXPECT_EQ(package_stream(set(), false, {}).error(), library::LAZER_DISABLED);
  EXPECT_TRUE(fake.calls().empty());
  // Only the exact lower-case prefix names a lazer item; anything else is a folder path.
  const auto folder = package_stream("LAZER:install:" + id_ + ":set:" + SET, false, {});
  ASSERT_FALSE(folder.has_value());
  // The opt-in is still off, so text taken for a lazer item would have given LAZER_DISABLED. A
  // different error shows that it was treated as a path.
  EXPECT_NE(folder.error(), library::LAZER_DISABLED);
}

TEST_F(PackageSource, ALazerSetIsStreamedWithTheHashesOfItsChosenDifficulties) {
  ASSERT_TRUE(library::set_lazer_opt_in(true));
  test::FakeCompanion fake;
  fake.reply(json{{"verb", "stream-map"}, {"steps", {{{"out", "PACKAGE"}}}}});
  // Two difficulties are chosen, but only the one with a hash becomes a --difficulty argument. The
  // one named by id alone passes the checks and adds nothing to the command.
  auto stream =
      package_stream(set(), false, {difficulty(SET, "b.osu"), difficulty(SET, "")}).value();
  const auto got = drain(stream);
  EXPECT_EQ(got.outcome, ok());
  EXPECT_EQ(got.bytes, "PACKAGE");
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].args, (std::vector<std::string>{"stream-map", lazer_->root().string(),
                                                            SET, "--difficulty", "b.osu"}));
}

}  // namespace
}  // namespace quarn::upload
