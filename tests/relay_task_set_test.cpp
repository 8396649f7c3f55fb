// The task set the relay's services stop their tasks with: stopping waits
// until every task has unwound, tasks started after it are ended too, and
// tasks that end on their own leave the set.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "platform/runtime/runtime.hpp"
#include "relay/task_set.hpp"

namespace {

using qf::relay::TaskSet;
using qf::runtime::Runtime;
using qf::runtime::Task;
using Clock = std::chrono::steady_clock;

// Holds its task's unwinding until `release` is set.
struct HoldOnUnwind {
  std::shared_future<void> release;
  std::atomic<bool>* unwound;
  ~HoldOnUnwind() {
    release.wait();
    *unwound = true;
  }
};

// Waits an hour, unless aborted; `started` is set once it waits.
Task<void> wait_for_abort(std::shared_future<void> release, std::atomic<bool>* unwound,
                          std::promise<void>* started = nullptr) {
  HoldOnUnwind hold{std::move(release), unwound};
  auto sleep = qf::runtime::sleep_for(std::chrono::hours(1));
  if (started) started->set_value();
  co_await std::move(sleep);
}

Task<void> mark(std::atomic<bool>* ran) {
  *ran = true;
  co_return;
}

TEST(RelayTaskSet, StopWaitsUntilEveryTaskHasUnwound) {
  Runtime rt{2, 1};
  TaskSet set;
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::atomic<bool> first{false}, second{false};
  std::promise<void> first_started, second_started;
  set.spawn(rt.executor(), wait_for_abort(released, &first, &first_started));
  set.spawn(rt.executor(), wait_for_abort(released, &second, &second_started));
  EXPECT_EQ(set.size(), 2u);
  // Aborted once they wait (a task aborted before it starts has nothing to unwind).
  first_started.get_future().wait();
  second_started.get_future().wait();

  EXPECT_TRUE(set.abort_all());
  EXPECT_FALSE(set.abort_all());
  // Both are held in their unwinding: the wait cannot end before its deadline.
  EXPECT_FALSE(set.wait_until(Clock::now() + std::chrono::milliseconds(50)));
  release.set_value();
  ASSERT_TRUE(set.wait_until(Clock::now() + std::chrono::seconds(60)));
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(set.size(), 0u);
}

TEST(RelayTaskSet, TasksEndingOnTheirOwnLeaveAndLateOnesAreEnded) {
  Runtime rt{2, 1};
  TaskSet set;
  std::atomic<bool> ran{false};
  auto handle = set.spawn(rt.executor(), mark(&ran));
  ASSERT_TRUE(rt.block_on(handle.join()).ok());
  EXPECT_TRUE(ran);
  EXPECT_EQ(set.size(), 0u);

  ASSERT_TRUE(set.abort_all());
  EXPECT_TRUE(set.aborted());
  // Started after the abort, a task that would wait for an hour ends at once.
  std::promise<void> release;
  release.set_value();
  std::atomic<bool> unwound{false};
  auto late = set.spawn(rt.executor(), wait_for_abort(release.get_future().share(), &unwound));
  ASSERT_TRUE(set.wait_until(Clock::now() + std::chrono::seconds(60)));
  auto outcome = rt.block_on(late.join());
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is_cancelled());
}

}  // namespace
