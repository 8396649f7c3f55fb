/*
 * Exercises a coroutine runtime with its synchronisation types, byte-to-text codecs and a buffer
 * for large blocks. Most runtime tests spawn a coroutine, wait with eventually until a shared flag
 * or a waiter count shows that it reached a known point, then abort, close or send, and read the
 * outcome through block_on on the join. That wait fixes the order of events; without it the abort
 * or signal could arrive before the state under test exists. Dropped work is seen from outside
 * through a DropFlag, which lives in the coroutine's frame and sets a flag the test still holds.
 * The codec and buffer tests need no runtime.
 */
#include "platform/runtime/buffer.hpp"
#include "platform/runtime/codec.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

#include <asio/post.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

using namespace std::chrono_literals;
using qf::runtime::AsyncMutex;
using qf::runtime::Elapsed;
using qf::runtime::JoinError;
using qf::runtime::Runtime;
using qf::runtime::Task;

namespace {

// Sets a flag when destroyed: shows that a dropped coroutine ran its
// destructors.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  // Moving empties the source's pointer, so a moved-from object sets nothing when it dies.
  // Declaring the move also rules out copies, whose destruction would set the flag too early.
  DropFlag(DropFlag&&) noexcept = default;
  ~DropFlag() {
    if (flag) flag->store(true);
  }
};

// Shared ownership lets the test read the flag after the coroutine frame that set it is gone.
std::shared_ptr<std::atomic<bool>> make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Posts the continuation to the coroutine's own executor, which forces a real suspension and lets
// other ready work run before this coroutine resumes.
Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The flag is a parameter, so it is set however early the task is dropped.
Task<void> sleep_forever(std::shared_ptr<std::atomic<bool>> dropped, std::shared_ptr<std::atomic<bool>> started = {}) {
  // The lambda captures nothing: its arguments are stored in the coroutine frame, while the
  // closure itself is a temporary that dies when this function returns. The unnamed DropFlag still
  // lives as long as the frame.
  return [](DropFlag, std::shared_ptr<std::atomic<bool>> started) -> Task<void> {
    // Shows that the body has begun, not that it already sleeps: an abort that follows may arrive
    // just before the suspension.
    if (started) started->store(true);
    co_await qf::runtime::sleep_for(1h);
  }(DropFlag(std::move(dropped)), std::move(started));
}

// Finishes without suspending. The argument lives in the frame and co_return moves it out, so
// move-only types work too.
template <class T>
Task<T> value_now(T v) {
  co_return v;
}

using qf::testing::eventually;

class RuntimeTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture and so its own runtime. The fixture outlives the locals of the
  // test body, so a task that was given a pointer to a local must be joined before the body
  // returns.
  Runtime rt{4, 4};
};

}  // namespace

TEST_F(RuntimeTest, SpawnJoinsValuesAndVoid) {
  auto v = rt.block_on([]() -> Task<int> {
    auto h = qf::runtime::spawn(value_now(41));
    auto r = co_await h.join();
    // Gives 41 + 1 = 42 on success; -1 can only mean that the join reported an error.
    co_return r.ok() ? *r + 1 : -1;
  }());
  EXPECT_EQ(v, 42);

  // Move-only values pass through join, race and timeout.
  auto moved = rt.block_on([]() -> Task<int> {
    auto h = qf::runtime::spawn(value_now(std::make_unique<int>(3)));
    auto joined = co_await h.join();
    // Both arms carry 4, so the sum below is the same whichever wins.
    auto raced = co_await qf::runtime::race(value_now(std::make_unique<int>(4)), value_now(std::make_unique<int>(4)));
    auto timed = co_await qf::runtime::timeout(10s, value_now(std::make_unique<int>(5)));
    // The first star unwraps the result and the second the pointer; race returns a plain variant,
    // so it needs only one. The sum is 3 + 4 + 5 = 12.
    co_return **joined + *std::visit([](auto& p) { return std::move(p); }, raced) + **timed;
  }());
  EXPECT_EQ(moved, 12);

  auto ok = rt.block_on([]() -> Task<bool> {
    auto h = qf::runtime::spawn(yield_now());
    auto r = co_await h.join();
    co_return r.ok() && h.is_finished();
  }());
  EXPECT_TRUE(ok);
}

TEST_F(RuntimeTest, AbortSleepingTaskRunsDestructorsAndJoinSeesCancelled) {
  auto dropped = make_flag();
  auto started = make_flag();
  auto h = qf::runtime::spawn(rt.executor(), sleep_forever(dropped, started));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  h.abort_handle().abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().description, "task was cancelled");
  // Read without polling on purpose: the frame must already be destroyed when the join answers.
  EXPECT_TRUE(dropped->load());
  EXPECT_TRUE(h.is_finished());
}

TEST_F(RuntimeTest, AbortRightAfterSpawnAndAbortOfFinishedTask) {
  // Aborted before or at its first suspension: cancelled either way.
  auto h = qf::runtime::spawn(rt.executor(), sleep_forever(make_flag()));
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());

  // A finished task keeps its value.
  auto done = qf::runtime::spawn(rt.executor(), value_now(std::string("kept")));
  // Makes sure the abort below comes after completion; otherwise it could cancel the task and the
  // value would be lost.
  ASSERT_TRUE(eventually([&] { return done.is_finished(); }));
  done.abort();
  auto kept = rt.block_on(done.join());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "kept");

  // An empty handle is harmless.
  qf::runtime::TaskAbortHandle empty;
  empty.abort();
  EXPECT_TRUE(empty.is_finished());
}

TEST_F(RuntimeTest, AbortFromManyThreadsAtOnce) {
  // The start is not awaited, so the four aborts compete with each other and with the task's first
  // steps. Repeating the round varies the interleaving.
  for (int round = 0; round < 20; ++round) {
    auto dropped = make_flag();
    auto h = qf::runtime::spawn(rt.executor(), sleep_forever(dropped));
    auto handle = h.abort_handle();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([handle] { handle.abort(); });
    // Destroying a std::thread that is still joinable ends the process, so each one is joined
    // before the vector goes away.
    for (auto& t : threads) t.join();
    auto r = rt.block_on(h.join());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_TRUE(dropped->load());
  }
}

TEST_F(RuntimeTest, ThrowingTaskEndsPanickedWithDescription) {
  auto h = qf::runtime::spawn(rt.executor(), []() -> Task<int> {
    // The suspension moves the throw to a later resumption, so the exception has to be caught by
    // the runtime and cannot surface in the call that starts the task.
    co_await yield_now();
    throw std::runtime_error("disk on fire");
  }());
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_panic());
  // Looks for the text inside the description, so words around it do not matter.
  EXPECT_NE(r.error().description.find("disk on fire"), std::string::npos) << r.error().description;

  // block_on rethrows the task's own exception.
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    co_await yield_now();
    throw std::out_of_range("index");
  }()),
               std::out_of_range);
}

TEST_F(RuntimeTest, AbortingTheJoinerLeavesTheJoinedTaskRunning) {
  // The inner task finishes only when the test says so, after the joiner is
  // gone, however slowly either is scheduled.
  auto [release, released] = qf::runtime::channel<int>(1);
  auto inner_started = make_flag();
  auto inner = qf::runtime::spawn(rt.executor(), [](std::shared_ptr<std::atomic<bool>> started,
                                                    qf::runtime::Receiver<int> value) -> Task<int> {
    started->store(true);
    // A channel closed without an item becomes -1, which the check for 7 at the end would reject.
    co_return (co_await value.recv()).value_or(-1);
  }(inner_started, released));
  auto joiner = qf::runtime::spawn(rt.executor(), [](qf::runtime::JoinHandle<int> h) -> Task<void> {
    (void)co_await h.join();
  }(inner));
  ASSERT_TRUE(eventually([&] { return inner_started->load(); }));
  // The joiner cannot have finished by now, because the inner task still waits for an item that is
  // sent only further down. The abort therefore hits it while it is pending, whether or not it has
  // reached its join.
  joiner.abort();
  auto jr = rt.block_on(joiner.join());
  ASSERT_FALSE(jr.ok());
  EXPECT_TRUE(jr.error().is_cancelled());
  ASSERT_TRUE(rt.block_on(release.send(7)));
  auto r = rt.block_on(inner.join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}

TEST_F(RuntimeTest, TimeoutExpiresAndDropsTheInnerTask) {
  auto dropped = make_flag();
  // The sleeper cannot end by itself within the test, so only the 20 ms limit can produce this
  // result. The timeout must destroy the sleeper before it returns, since the flag is read
  // directly afterwards.
  auto r = rt.block_on(qf::runtime::timeout(20ms, sleep_forever(dropped)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Elapsed{});
  EXPECT_TRUE(dropped->load());
}

TEST_F(RuntimeTest, TimeoutDoesNotExpireForAFastTask) {
  // The gap between 1 ms of work and a 10 s limit leaves room for a heavily loaded machine.
  auto r = rt.block_on(qf::runtime::timeout(10s, []() -> Task<int> {
    co_await qf::runtime::sleep_for(1ms);
    co_return 5;
  }()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);

  auto v = rt.block_on(qf::runtime::timeout(10s, yield_now()));
  EXPECT_TRUE(v.ok());
}

TEST_F(RuntimeTest, RaceBothOrdersHappenWhenBothAreReady) {
  std::set<std::size_t> winners;
  // Stops as soon as both indexes were seen. If each arm won half the time, one of them would take
  // all 200 rounds with a chance of 2 × 0.5^200, so a failure means that race favours one arm.
  for (int i = 0; i < 200 && winners.size() < 2; ++i) {
    auto r = rt.block_on(qf::runtime::race(value_now(1), value_now(std::string("b"))));
    winners.insert(r.index());
  }
  EXPECT_EQ(winners.size(), 2u);
}

TEST_F(RuntimeTest, RaceLoserIsDroppedBeforeRaceReturns) {
  for (int i = 0; i < 20; ++i) {
    auto dropped = make_flag();
    auto r = rt.block_on(qf::runtime::race(sleep_forever(dropped), []() -> Task<int> {
      co_await qf::runtime::sleep_for(1ms);
      co_return 3;
    }()));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 3);
    // No polling here: the losing arm must be gone by the time race hands over its result, so that
    // a caller may release what that arm was using.
    EXPECT_TRUE(dropped->load());
  }
}

TEST_F(RuntimeTest, RaceRethrowsTheWinnersException) {
  auto dropped = make_flag();
  // An arm that throws counts as finished and wins. The other arm sleeps on, so the exception has
  // to decide the race, and the loser must be dropped on this path as well.
  EXPECT_THROW(rt.block_on(qf::runtime::race(sleep_forever(dropped), []() -> Task<void> {
    co_await yield_now();
    throw std::runtime_error("arm failed");
  }())),
               std::runtime_error);
  EXPECT_TRUE(dropped->load());
}

TEST_F(RuntimeTest, AbortDuringRaceCancelsBothArms) {
  // Both arms share one started flag, so the abort may come before the second arm has begun. Its
  // drop flag must be set even then, which works because the flag is an argument of the coroutine.
  auto a = make_flag(), b = make_flag(), started = make_flag();
  auto h = qf::runtime::spawn(rt.executor(), qf::runtime::race(sleep_forever(a, started), sleep_forever(b, started)));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
}

// The clean-up of an aborted task runs to its end before the task reports
// that it was cancelled; aborting it again meanwhile changes nothing.
TEST_F(RuntimeTest, CleanUpOfAnAbortedTaskRunsToItsEnd) {
  auto started = make_flag(), cleaning = make_flag(), cleaned = make_flag();
  auto h = qf::runtime::spawn(
      rt.executor(),
      [](std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> cleaning,
         std::shared_ptr<std::atomic<bool>> cleaned) -> Task<void> {
        // co_await is not allowed inside a catch handler, so the exception is kept here and the
        // clean-up runs after the handler has ended.
        std::exception_ptr unwinding;
        try {
          // The first abort surfaces here as an exception.
          co_await sleep_forever(make_flag(), started);
        } catch (...) {
          unwinding = std::current_exception();
        }
        // From here on an abort no longer interrupts this task's awaits. Otherwise the sleep below
        // could be cut short and cleaned would stay false.
        co_await qf::runtime::ignore_cancellation();
        cleaning->store(true);
        // Long enough for the second abort to arrive while the clean-up waits.
        co_await qf::runtime::sleep_for(50ms);
        co_await yield_now();
        cleaned->store(true);
        // Passes the saved cancellation on, so the task ends by it and not by a normal return.
        std::rethrow_exception(unwinding);
      }(started, cleaning, cleaned));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  h.abort();
  ASSERT_TRUE(eventually([&] { return cleaning->load(); }));
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(cleaned->load());
}

TEST_F(RuntimeTest, BlockingPoolRunsJobsAndReportsPanics) {
  auto r = rt.block_on(qf::runtime::spawn_blocking(rt, [] {
                         std::this_thread::sleep_for(5ms);
                         return std::string("walked");
                       }).join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "walked");
  // Blocking jobs run on the pool's threads, never on a worker thread.
  auto on_pool = rt.block_on(qf::runtime::spawn_blocking(rt, [&] {
                               // A pool thread also knows its runtime, so a job can find the one
                               // it was started on.
                               return Runtime::current() == &rt;
                             }).join());
  ASSERT_TRUE(on_pool.ok());
  EXPECT_TRUE(*on_pool);

  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failed = rt.block_on(qf::runtime::spawn_blocking(rt, []() -> int {
                              throw std::runtime_error("archive truncated");
                            }).join());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_panic());
  EXPECT_NE(failed.error().description.find("archive truncated"), std::string::npos);

  auto v = rt.block_on(qf::runtime::spawn_blocking(rt, [] {}).join());
  EXPECT_TRUE(v.ok());
}

// A join that answers means the job let go of everything it captured: a
// receive that joins its jobs may then remove the store they used. The slow
// release widens the window in which a pool thread still held it.
TEST_F(RuntimeTest, BlockingJobLetsGoOfWhatItHoldsBeforeItsJoinAnswers) {
  std::atomic<bool> released{false};
  // The deleter sets released after its delay, as its last step, so a true value means that the
  // release has completed and not merely begun.
  std::shared_ptr<int> held(new int(7), [&released](int* p) {
    std::this_thread::sleep_for(50ms);
    delete p;
    released = true;
  });
  // Moving the pointer in leaves the test without a reference, so the job's capture is the last
  // owner and destroying it runs the deleter. With a copy, the deleter would run only at the end
  // of the test.
  auto r = rt.block_on(qf::runtime::spawn_blocking(rt, [held = std::move(held)] { return *held; }).join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(released.load());
}

TEST_F(RuntimeTest, BlockingJobAbortedBeforeItStartsIsCancelled) {
  // The first job occupies this small pool until release is set, which keeps the second one in the
  // queue.
  Runtime one{1, 1};
  std::atomic<bool> release{false};
  auto busy = qf::runtime::spawn_blocking(one, [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  std::atomic<bool> ran{false};
  auto queued = qf::runtime::spawn_blocking(one, [&] { ran = true; });
  // Must come before release is set; in the other order the queued job could start before it is
  // aborted.
  queued.abort();
  release = true;
  auto r = one.block_on(queued.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(ran.load());
  // Besides checking the result, this join is needed because the job reads release, a local that
  // is destroyed before the runtime.
  EXPECT_TRUE(one.block_on(busy.join()).ok());
}

TEST_F(RuntimeTest, MutexExcludesAcrossThreadsAndGuardCrossesAwaits) {
  AsyncMutex m;
  int counter = 0;  // deliberately not atomic
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::vector<qf::runtime::JoinHandle<void>> tasks;
  // Coroutine lambdas take what they use as parameters: the closure object
  // is gone once spawn returns.
  auto worker = [](AsyncMutex* m, int* counter, std::atomic<int>* holders, std::atomic<int>* max_holders) -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await m->lock();
      int now = ++*holders;
      int seen = max_holders->load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now = 2 and seen =
      // 1 it stores 2, but if another task has stored 3 meanwhile, seen becomes 3 and the loop
      // ends.
      while (now > seen && !max_holders->compare_exchange_weak(seen, now)) {
      }
      // The read and the write lie on either side of a suspension. If two tasks were inside
      // together, both could read 10 and both write 11, losing one step and missing the total of
      // 1600.
      int before = *counter;
      co_await yield_now();  // the guard is held across a suspension
      *counter = before + 1;
      --*holders;
    }
  };
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(qf::runtime::spawn(rt.executor(), worker(&m, &counter, &holders, &max_holders)));
  }
  // The tasks hold raw pointers to locals of this test, so all of them are joined before those
  // locals go away.
  for (auto& h : tasks) ASSERT_TRUE(rt.block_on(h.join()).ok());
  EXPECT_EQ(counter, 8 * 200);
  EXPECT_EQ(max_holders.load(), 1);
  // Succeeds only if the last guard was released; the guard taken here is a temporary and unlocks
  // at the end of the statement.
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(RuntimeTest, AbortedTaskReleasesItsGuardAndLeavesTheQueue) {
  AsyncMutex m;
  auto holding = make_flag();
  auto holder = qf::runtime::spawn(rt.executor(), [](AsyncMutex* m, std::shared_ptr<std::atomic<bool>> held) -> Task<void> {
    auto guard = co_await m->lock();
    held->store(true);
    co_await qf::runtime::sleep_for(1h);
  }(&m, holding));
  ASSERT_TRUE(eventually([&] { return holding->load(); }));

  // A second task queues on the mutex and is aborted while waiting.
  auto waiter = qf::runtime::spawn(rt.executor(), [](AsyncMutex* m) -> Task<void> { auto g = co_await m->lock(); }(&m));
  // Proves that the task is in the queue. An abort before that would not test the removal of a
  // waiting entry.
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  waiter.abort();
  auto wr = rt.block_on(waiter.join());
  ASSERT_FALSE(wr.ok());
  EXPECT_TRUE(wr.error().is_cancelled());
  EXPECT_EQ(m.waiters(), 0u);

  holder.abort();
  EXPECT_TRUE(rt.block_on(holder.join()).error().is_cancelled());
  // Neither the aborted holder nor the aborted waiter keeps the mutex.
  auto got = rt.block_on(qf::runtime::timeout(10s, [&m]() -> Task<bool> {
    auto g = co_await m.lock();
    co_return g.owns_lock();
  }()));
  // If an aborted task had kept the mutex, the timeout would end the wait and fail the test here
  // instead of letting it hang.
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
}

TEST_F(RuntimeTest, AsyncMutexedGivesAccessUnderTheLock) {
  qf::runtime::AsyncMutexed<std::vector<int>> values;
  // Capturing by reference works here although the lambda is a coroutine: block_on returns within
  // the same full expression, so the temporary closure outlives the coroutine that uses it.
  rt.block_on([&]() -> Task<void> {
    auto g = co_await values.lock();
    g->push_back(1);
    (*g).push_back(2);
  }());
  // The guard is a temporary that lives until the end of the co_return expression, so the size is
  // read under the lock.
  auto size = rt.block_on([&]() -> Task<std::size_t> { co_return (co_await values.lock())->size(); }());
  EXPECT_EQ(size, 2u);
}

TEST_F(RuntimeTest, ChannelBackPressureAndOrder) {
  auto [tx, rx] = qf::runtime::channel<int>(2);
  // try_send takes an rvalue; named variables let the test look at the refused item afterwards.
  int one = 1, two = 2, three = 3;
  EXPECT_TRUE(tx.try_send(std::move(one)));
  EXPECT_TRUE(tx.try_send(std::move(two)));
  EXPECT_FALSE(tx.try_send(std::move(three)));
  EXPECT_EQ(three, 3);  // left untouched when refused

  // A send into the full channel waits until a receive makes room.
  auto sent = make_flag();
  auto sender = qf::runtime::spawn(rt.executor(), [](qf::runtime::Sender<int> tx, std::shared_ptr<std::atomic<bool>> sent) -> Task<bool> {
    bool ok = co_await tx.send(3);
    sent->store(true);
    co_return ok;
  }(tx, sent));
  // Once the send counts as waiting it is known to be held back, so the check that sent is false
  // does not depend on timing.
  ASSERT_TRUE(eventually([&] { return tx.waiting_sends() == 1; }));
  EXPECT_FALSE(sent->load());
  std::vector<int> got;
  rt.block_on([&, rx = rx]() -> Task<void> {
    // The buffer holds 1 and 2 while 3 waits. Receiving 1 frees a place for 3, which lines up
    // behind 2, so the order is 1, 2, 3.
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  auto sr = rt.block_on(sender.join());
  ASSERT_TRUE(sr.ok());
  EXPECT_TRUE(*sr);
}

TEST_F(RuntimeTest, ChannelCloseSemantics) {
  {
    // close(): sends fail, buffered items are still received, then nullopt.
    auto [tx, rx] = qf::runtime::channel<std::string>(4);
    EXPECT_TRUE(rt.block_on(tx.send("a")));
    rx.close();
    // Refused because of the close, not for lack of room: one of four places is taken.
    EXPECT_FALSE(rt.block_on(tx.send("b")));
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<std::string>("a"));
    // Closed and empty answers at once; an open, empty channel would make the receive wait.
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  }
  {
    // Dropping the last sender wakes a waiting receiver with nullopt.
    auto [tx, rx] = qf::runtime::channel<int>(1);
    auto r = qf::runtime::spawn(rt.executor(), rx.recv());
    ASSERT_TRUE(eventually([&] { return rx.waiting_receives() == 1; }));
    auto copy = tx;
    { auto gone = std::move(tx); }
    // One sender is still alive: the channel stays open and the receive waits on.
    EXPECT_FALSE(copy.is_closed());
    EXPECT_EQ(rx.waiting_receives(), 1u);
    { auto gone = std::move(copy); }
    auto got = rt.block_on(r.join());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::nullopt);
  }
  {
    // Dropping the receiver makes sends fail, also a send already waiting.
    auto [tx, rx] = qf::runtime::channel<int>(1);
    // Fills the only place, so the next send has to wait.
    EXPECT_TRUE(rt.block_on(tx.send(1)));
    auto waiting = qf::runtime::spawn(rt.executor(), tx.send(2));
    ASSERT_TRUE(eventually([&] { return tx.waiting_sends() == 1; }));
    { auto gone = std::move(rx); }
    auto r = rt.block_on(waiting.join());
    // The task itself ends normally; the failed send shows as the value false and not as a join
    // error.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(tx.is_closed());
  }
  EXPECT_THROW(qf::runtime::channel<int>(0), std::invalid_argument);
}

TEST_F(RuntimeTest, AbortedReceiverDoesNotSwallowItems) {
  auto [tx, rx] = qf::runtime::channel<int>(1);
  auto doomed = qf::runtime::spawn(rt.executor(), rx.recv());
  auto survivor = qf::runtime::spawn(rt.executor(), rx.recv());
  ASSERT_TRUE(eventually([&] { return rx.waiting_receives() == 2; }));
  doomed.abort();
  // Waits until the aborted receive is gone before anything is sent. If the item went to it
  // anyway, the survivor would never get the 9.
  EXPECT_TRUE(rt.block_on(doomed.join()).error().is_cancelled());
  EXPECT_TRUE(rt.block_on(tx.send(9)));
  auto r = rt.block_on(survivor.join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::optional<int>(9));
}

TEST_F(RuntimeTest, CtrlCWakesEveryWaiter) {
  // Installs the handler first, so the raised signals below cannot end the
  // test process.
  (void)rt.block_on(qf::runtime::timeout(1ms, qf::runtime::ctrl_c()));

  // One signal wakes both.
  auto first = qf::runtime::spawn(rt.executor(), qf::runtime::ctrl_c());
  auto second = qf::runtime::spawn(rt.executor(), qf::runtime::ctrl_c());
  // Both must be registered before the signal is raised, or a late one could miss it and wait for
  // good.
  ASSERT_TRUE(eventually([] { return qf::runtime::ctrl_c_waiters() == 2; }));
  std::raise(SIGINT);
  EXPECT_TRUE(rt.block_on(first.join()).ok());
  EXPECT_TRUE(rt.block_on(second.join()).ok());
  // Woken waiters must have left the count by now; the wait for exactly one further down relies on
  // starting from zero.
  EXPECT_EQ(qf::runtime::ctrl_c_waiters(), 0u);

  // Raced against long work, the interrupt wins.
  auto dropped = make_flag();
  auto racer = qf::runtime::spawn(rt.executor(), qf::runtime::race(sleep_forever(dropped), qf::runtime::ctrl_c()));
  ASSERT_TRUE(eventually([] { return qf::runtime::ctrl_c_waiters() == 1; }));
  std::raise(SIGINT);
  auto r = rt.block_on(racer.join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->index(), 1u);
  EXPECT_TRUE(dropped->load());
}

TEST(RuntimeGlobal, HasAtLeastTwoWorkersAndBlockOnGuardsItsOwnThreads) {
  auto& g = Runtime::global();
  EXPECT_GE(g.worker_threads(), 2u);
  EXPECT_EQ(&g, &Runtime::global());
  auto threw = g.block_on([]() -> Task<bool> {
    try {
      // This runs on a thread of the runtime itself. Blocking it could hold up the very task it
      // waits for, so block_on refuses with a logic_error.
      Runtime::current()->block_on(yield_now());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(threw);
  // A blocking job may wait for a task of its own runtime.
  auto from_pool = g.block_on(qf::runtime::spawn_blocking([] {
                                // A pool thread may block, since waiting there does not stop the
                                // workers that run the task.
                                return Runtime::current()->block_on(value_now(8));
                              }).join());
  ASSERT_TRUE(from_pool.ok());
  EXPECT_EQ(*from_pool, 8);
}

TEST_F(RuntimeTest, MutexStaysUsableWhenWaitersAreAbortedDuringHandOver) {
  AsyncMutex m;
  auto worker = [](AsyncMutex* m, std::atomic<int>* inside, std::atomic<bool>* overlap) -> Task<void> {
    // Never returns by itself, so each task must be aborted before it can be joined.
    for (;;) {
      auto guard = co_await m->lock();
      // fetch_add returns the count before the addition, so any value but 0 means that another
      // task was inside at the same moment.
      if (inside->fetch_add(1) != 0) overlap->store(true);
      // An abort unwinds the coroutine at the yield, where a plain decrement after it would be
      // skipped; a destructor runs on both paths.
      struct Leave {
        std::atomic<int>* n;
        ~Leave() { n->fetch_sub(1); }
      } leave{inside};  // declared after the guard, so it runs before the unlock
      co_await yield_now();
    }
  };
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  for (int round = 0; round < 30; ++round) {
    std::vector<qf::runtime::JoinHandle<void>> tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back(qf::runtime::spawn(rt.executor(), worker(&m, &inside, &overlap)));
    // Aborted while the lock passes from one to the next.
    ASSERT_TRUE(eventually([&] { return m.waiters() >= 2; }));
    // All tasks are aborted before the first join, so the lock can be passed to a task that is
    // itself being cancelled.
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) ASSERT_TRUE(rt.block_on(t.join()).error().is_cancelled());
    // Fails if the lock got stuck with a cancelled task. The temporary guard unlocks at once, so
    // the next round starts with a free mutex.
    ASSERT_TRUE(m.try_lock().has_value()) << "round " << round;
  }
  EXPECT_FALSE(overlap.load());
}

TEST(RuntimeShutdown, DestroyingARuntimeDropsItsSuspendedTasks) {
  auto sleeper = make_flag();
  auto started = make_flag();
  // Declared outside the block so that it outlives the runtime.
  qf::runtime::JoinHandle<void> handle;
  {
    Runtime rt{2, 1};
    handle = qf::runtime::spawn(rt.executor(), sleep_forever(sleeper, started));
    ASSERT_TRUE(eventually([&] { return started->load(); }));
  }
  EXPECT_TRUE(sleeper->load());
  // A task dropped with its runtime never completes, so its handle does not report it as finished,
  // although its frame is destroyed.
  EXPECT_FALSE(handle.is_finished());
  handle.abort();  // handles stay safe to use after their runtime is gone
}

TEST_F(RuntimeTest, ReceiveThatLosesARaceLeavesTheItemInTheChannel) {
  // The receive is woken by the send, but the other arm finishes before the
  // receive resumes: the item must stay in the channel, not vanish with the
  // losing arm.
  for (int i = 0; i < 50; ++i) {
    auto [tx, rx] = qf::runtime::channel<int>(1);
    auto sender = [](qf::runtime::Sender<int> tx) -> Task<int> {
      // Gives the receive a chance to start waiting first, so that the send below has something to
      // wake.
      co_await yield_now();
      int item = 5;
      EXPECT_TRUE(tx.try_send(std::move(item)));
      // Finishes without another suspension after the send, which lets this arm win before the
      // woken receive resumes.
      co_return 1;
    };
    auto r = rt.block_on(qf::runtime::race(rx.recv(), sender(tx)));
    // Either arm may win. The item must be found exactly where the winner implies: in the result,
    // or still in the channel.
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r), std::optional<int>(5));
    } else {
      EXPECT_EQ(rx.try_recv(), std::optional<int>(5)) << "round " << i;
    }
  }
}

// The byte-to-text codecs: RFC 4648 vectors both ways, and the refusals that
// keep one spelling per value.
TEST(Codec, Base32MatchesTheStandardVectors) {
  // Lengths 0 to 6 cover every remainder of the five-byte group, and the text carries no padding.
  // For example "f" is 01100110: the first five bits give 12, M, and the remaining 110 filled up
  // with zeros gives 11000, 24, Y.
  const struct {
    std::string bytes;
    std::string upper;
  } cases[] = {{"", ""},          {"f", "MY"},           {"fo", "MZXQ"},         {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    const std::span<const std::uint8_t> bytes(p, c.bytes.size());
    EXPECT_EQ(qf::base32_encode(bytes, qf::Base32Letters::Upper), c.upper);
    std::string lower = c.upper;
    // tolower is undefined for negative values, and char may be signed, hence the cast.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(qf::base32_encode(bytes, qf::Base32Letters::Lower), lower);
    auto back = qf::base32_decode(lower, qf::Base32Letters::Lower);
    ASSERT_TRUE(back.ok()) << c.upper;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.bytes);
  }
}

TEST(Codec, Base32RefusesWhatItCannotHaveWritten) {
  // Whole bytes never leave 1, 3 or 6 characters over. "MZXW6YT=" has a valid length of 8, so it
  // fails on its last character. "MZ" is 01100 11001: eight bits make "f" and the last two are 01,
  // so accepting it would give "f" a second spelling next to "MY".
  const struct {
    std::string text;
    std::string message;
  } cases[] = {{"M", "invalid base32 length"},
               {"MZX", "invalid base32 length"},
               {"MZXW6Y", "invalid base32 length"},
               {"mzxw6", "invalid base32 character"},  // upper-case reader
               {"MZXW6YT=", "invalid base32 character"},
               {"MZ", "non-zero trailing bits in base32"}};
  for (const auto& c : cases) {
    auto r = qf::base32_decode(c.text, qf::Base32Letters::Upper);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(Codec, HexRoundTripsAndRefusesOtherLengthsAndDigits) {
  // Covers a zero byte, which must still give two digits, and the step from 9 to a in either half
  // of a byte.
  const std::array<std::uint8_t, 4> bytes{0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(qf::hex_encode(bytes), "009fa0ff");
  std::array<std::uint8_t, 4> out{};
  EXPECT_TRUE(qf::hex_decode("009fa0ff", out));
  EXPECT_EQ(out, bytes);
  // Without a third argument only lower-case digits are accepted.
  EXPECT_FALSE(qf::hex_decode("009FA0FF", out));
  EXPECT_TRUE(qf::hex_decode("009FA0FF", out, qf::HexLetters::EitherCase));
  EXPECT_EQ(out, bytes);
  // In turn: an odd length, one byte more than the array holds, a letter beyond f, and a trailing
  // space. The last two have the right length of 8, so it is the character check that refuses
  // them.
  for (const char* bad : {"009fa0f", "009fa0ff00", "009fa0fg", "009fa0f "}) {
    EXPECT_FALSE(qf::hex_decode(bad, out, qf::HexLetters::EitherCase)) << bad;
  }
}

// Buffers of several MiB come from mappings of their own: they must keep
// their bytes when they grow, swap or move, and give back what they took.
TEST(ByteBuffer, LargeBuffersKeepTheirBytesAcrossGrowthAndSwap) {
  // 4 MiB plus 123 bytes, 4194427 in all, so the size is not a whole number of pages.
  constexpr std::size_t kLarge = (std::size_t{4} << 20) + 123;
  for (int round = 0; round < 3; ++round) {
    qf::runtime::ByteBuffer big(kLarge);
    // The data must start on a 2 MiB boundary.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % (std::size_t{2} << 20), 0u);
    // A step just below 4096 touches every 4 KiB page at a shifting offset. The cast keeps the low
    // eight bits: for i = 4093 the product 28651 is stored as 235.
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<std::uint8_t>(i * 7);
    // The last index, 4194426, is not a multiple of 4093, so this does not overwrite a byte that
    // the loop after the resize checks.
    big.back() = 0xA5;
    big.resize(kLarge * 2);  // reallocates: copied into a new mapping, the old one unmapped
    for (std::size_t i = 0; i < kLarge; i += 4093) ASSERT_EQ(big[i], static_cast<std::uint8_t>(i * 7));
    EXPECT_EQ(big[kLarge - 1], 0xA5);
    qf::runtime::ByteBuffer small(100);
    small[99] = 7;
    // Exchanges contents and storage: from here big is the 100-byte buffer and small owns the
    // large one.
    std::swap(big, small);
    EXPECT_EQ(big.size(), 100u);
    EXPECT_EQ(big[99], 7);
    EXPECT_EQ(small.size(), kLarge * 2);
    small.resize(1000);
    small.shrink_to_fit();  // from a mapping down to the heap
    // Byte 0 was written as 0 * 7, so 0 is the value that has to survive the moves.
    EXPECT_EQ(small[0], 0);
  }
}
