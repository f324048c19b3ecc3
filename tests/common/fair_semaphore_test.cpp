// The fair semaphore: permits go in arrival order, and a stopped wait leaves the line.
#include "quarn/common/fair_semaphore.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  return condition();
}

TEST(FairSemaphore, GrantsInArrivalOrderAndAStoppedWaiterLeavesTheLine) {
  FairSemaphore semaphore(2);
  auto first = semaphore.acquire();
  auto second = semaphore.acquire();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(semaphore.available(), 0u);

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  std::stop_source stop_second;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = semaphore.acquire(i == 1 ? stop_second.get_token() : std::stop_token());
      std::lock_guard lock(mutex);
      order.push_back(permit ? i : -i - 10);
    });
    // Each waiter is in line before the next one comes.
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  stop_second.request_stop();
  ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 3u; }));
  // The stopped waiter has noted its refusal before any permit moves on.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 1;
  }));
  // One permit passes from waiter to waiter in their order; waiter 1 has given up its place.
  first.reset();
  waiters.clear();
  second.reset();
  EXPECT_EQ(order, (std::vector<int>{-11, 0, 2, 3}));
  EXPECT_EQ(semaphore.available(), 2u);
}

}  // namespace
}  // namespace quarn::runtime
