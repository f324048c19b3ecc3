#include "quarn/upload/active_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quarn/common/runtime.hpp"
#include "quarn/common/value_channel.hpp"

namespace quarn::upload {
namespace {

using namespace std::chrono_literals;
using Outcome = runtime::ValueReceiver<std::uint64_t>::Outcome;

TEST(ActiveJobs, GenerationsAreUniqueAndOnlyTheirOwnRegistrationIsRemoved) {
  const std::string job = "11111111-0000-4000-8000-000000000001";
  const std::uint64_t first = register_active_job(job, AbortHandle());
  EXPECT_GE(first, 1u);
  EXPECT_EQ(JOB_GENERATION.load(), first + 1);  // handed out before the addition
  AbortHandle second_abort;
  const std::uint64_t second = register_active_job(job, second_abort);
  EXPECT_GT(second, first);

  deregister_active_job(job, first);  // the replaced task ends: the newer entry stays
  EXPECT_TRUE(is_job_active(job));
  EXPECT_FALSE(second_abort.stop_requested());
  deregister_active_job(job, second);
  EXPECT_FALSE(is_job_active(job));

  EXPECT_FALSE(abort_active_job(job));
  const std::uint64_t third = register_active_job(job, second_abort);
  EXPECT_TRUE(abort_active_job(job));
  EXPECT_TRUE(second_abort.stop_requested());
  EXPECT_FALSE(is_job_active(job));
  deregister_active_job(job, third);  // the aborted task's guard finds nothing of its own
  EXPECT_FALSE(is_job_active(job));
}

// A task started through the protocol that waits for its generation and then for a stop.
struct WaitingTask {
  runtime::OneShot<std::optional<std::uint64_t>> generation;
  runtime::OneShot<bool> stopped;
  runtime::OneShot<bool> ended;

  JobStarter starter() {
    return [this](const std::string&, JobStart start) {
      AbortHandle abort;
      runtime::TaskPool::shared().spawn(
          [this, start = std::make_shared<JobStart>(std::move(start)), token = abort.get_token()] {
            {
              auto guard = start->wait(token);
              generation.set(guard ? std::optional(guard->generation()) : std::nullopt);
              if (guard) {
                // An upload's wait: it ends as soon as the task is aborted.
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                stopped.set(cv.wait_for(lock, token, 20s, [] { return false; }) ||
                            token.stop_requested());
              }
            }
            ended.set(true);
          });
      return abort;
    };
  }
};

TEST(ActiveJobs, AnAbortReachesATaskWaitingInsideItsWork) {
  const std::string job = "11111111-0000-4000-8000-000000000002";
  WaitingTask task;
  const std::uint64_t generation = start_registered_job(job, task.starter(), std::nullopt);
  EXPECT_EQ(task.generation.wait_for(10s), std::optional(std::optional(generation)));
  EXPECT_TRUE(is_job_active(job));
  EXPECT_TRUE(abort_active_job(job));
  EXPECT_EQ(task.stopped.wait_for(10s), std::optional(true));
  EXPECT_EQ(task.ended.wait_for(10s), std::optional(true));
  EXPECT_FALSE(is_job_active(job));
}

TEST(ActiveJobs, TheStartProtocolTellsItsThreeOutcomesApart) {
  // A value: the task learns the generation of its registration.
  {
    auto [sender, receiver] = runtime::make_value_channel<std::uint64_t>();
    EXPECT_TRUE(sender.send(7));
    EXPECT_FALSE(sender.send(8));
    EXPECT_EQ(receiver.wait(), Outcome::value);
    EXPECT_EQ(receiver.take(), 7u);
  }
  // Closed without a value: the starting side went without registering the task.
  {
    auto [sender, receiver] = runtime::make_value_channel<std::uint64_t>();
    JobStart start("11111111-0000-4000-8000-000000000003", std::move(receiver), std::nullopt);
    { auto dropped = std::move(sender); }
    std::stop_source never;
    EXPECT_FALSE(start.wait(never.get_token()).has_value());
  }
  // Stopped while waiting: the task ends without work.
  {
    auto [sender, receiver] = runtime::make_value_channel<std::uint64_t>();
    std::stop_source abort;
    abort.request_stop();
    EXPECT_EQ(receiver.wait(abort.get_token()), Outcome::stopped);
  }
  // The task already gone when the generation is sent: the send fails and the registration
  // goes at once.
  {
    const std::string job = "11111111-0000-4000-8000-000000000004";
    const JobStarter ends_at_once = [](const std::string&, JobStart) { return AbortHandle(); };
    (void)start_registered_job(job, ends_at_once, std::nullopt);
    EXPECT_FALSE(is_job_active(job));
    auto [sender, receiver] = runtime::make_value_channel<std::uint64_t>();
    { auto dropped = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
  }
}

TEST(ActiveJobs, AWaitingReceiverWakesWhenTheSenderGoes) {
  auto [sender, receiver] = runtime::make_value_channel<std::uint64_t>();
  runtime::OneShot<Outcome> outcome;
  runtime::TaskPool::shared().spawn(
      [&outcome, r = std::make_shared<runtime::ValueReceiver<std::uint64_t>>(std::move(receiver))] {
        outcome.set(r->wait());
      });
  std::this_thread::sleep_for(20ms);
  { auto dropped = std::move(sender); }
  EXPECT_EQ(outcome.wait_for(10s), std::optional(Outcome::closed));
}

}  // namespace
}  // namespace quarn::upload
