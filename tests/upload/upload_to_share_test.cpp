// The road of one share, through the commands the page calls: a signed-in account enqueues an
// upload, polls its job until it is completed and makes a share of the job's digest. The session
// is read from a real Secret Service (skipped outside the test suite's keyring session).
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarn/app/command_table.hpp"
#include "quarn/app/dispatcher.hpp"
#include "upload_fixture.hpp"

namespace quarn::upload {
namespace {

namespace fs = std::filesystem;
namespace routes = fake::routes;

class UploadToShare : public testing::UploadFixture {
 protected:
  void SetUp() override {
    if (std::getenv("QUARN_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "no test keyring: run under scripts/test";
    }
    UploadFixture::SetUp();
  }
  void TearDown() override {
    if (!IsSkipped()) (void)call("delete_access_token", {{"account", account_}});
  }
  Result<json> call(std::string_view name, const json& args) {
    const auto* spec = app::command_table().find(name);
    EXPECT_NE(spec, nullptr) << name;
    return app::run_command(*spec, args, &app_);
  }
  std::string job_state(const std::string& uuid) {
    auto job = call("get_upload_job", {{"accountId", account_}, {"sessionUuid", uuid}});
    return job && job->is_object() ? job->at("state").get<std::string>() : "?";
  }

  const std::string account_ = "upload-share-" + uuid::new_v4().value();
};

TEST_F(UploadToShare, AnEnqueuedSetBecomesAShareOfItsDigest) {
  ASSERT_TRUE(call("store_session_credentials", {{"account", account_},
                                                 {"accessToken", "stored-token"},
                                                 {"refreshToken", ""},
                                                 {"offlineGrant", nullptr}}));
  const fs::path set = make_set("1 Artist - Title", 300'000, 9);
  const std::string package = package_of(set);

  auto job = call("enqueue_upload_job", {{"accountId", account_},
                                         {"apiBaseUrl", service_.base_url()},
                                         {"sourcePath", set.string()},
                                         {"kind", "beatmap"},
                                         {"difficultyPaths", json::array()},
                                         {"metadata",
                                          {{"title", "Title"},
                                           {"artist", "Artist"},
                                           {"creator", "Mapper"},
                                           {"version", "Hard"},
                                           {"tags", "tag"}}}});
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->at("state"), "queued");
  const std::string uuid = job->at("sessionUuid");

  // The page polls the job until it is done. The row is marked done a moment before the last
  // stage is told, on the job's own thread.
  ASSERT_TRUE(testing::eventually([&] {
    const auto stages = app_.stages();
    return job_state(uuid) == "completed" && !stages.empty() && stages.back() == "Completed";
  })) << job_state(uuid);
  const json done =
      call("get_upload_job", {{"accountId", account_}, {"sessionUuid", uuid}}).value();
  const std::string digest = done.at("packageSha256");
  EXPECT_EQ(digest, digest::sha256_hex(package));
  EXPECT_EQ(done.at("packageSize"), package.size());
  EXPECT_EQ(done.at("error"), "");
  EXPECT_EQ(app_.stages().back(), "Completed");

  auto share = call("create_share_collection", {{"accountId", account_},
                                                {"apiBaseUrl", service_.base_url()},
                                                {"requestData",
                                                 {{"title", "My share"},
                                                  {"items", {digest}},
                                                  {"isPublic", false},
                                                  {"pin", nullptr},
                                                  {"expiresInDays", 7}}}});
  ASSERT_TRUE(share) << share.error();
  const auto shared = service_.share(share->at("share_code").get<std::string>());
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->items, std::vector<std::string>{digest});
  EXPECT_EQ(shared->owner, "stored-token");
  EXPECT_EQ(service_.content(digest)->bytes, package);
  EXPECT_EQ(service_.content(digest)->title, "Title");
  // Every share-service request carried the stored session's token.
  for (const auto& request : service_.log()) {
    if (request.server == "api") {
      EXPECT_EQ(request.header("Authorization"), "Token stored-token") << request.route;
    }
  }
  EXPECT_EQ(service_.log_for(routes::STORAGE_PUT).size(), 1u);
}

}  // namespace
}  // namespace quarn::upload
