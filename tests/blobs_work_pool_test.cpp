// The store's pool: a bounded set of threads, jobs a waiter runs itself when
// no thread took them, and a shut-down that runs what was queued and joins.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blobs/arena.hpp"
#include "platform/blobs/work_pool.hpp"

using qf::blobs::Pending;
using qf::blobs::WorkPool;

namespace {

// Holds a pool thread until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;

  void hold() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(BlobsWorkPool, JobsRunOnNoMoreThreadsThanThePoolHas) {
  WorkPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::vector<Pending> jobs;
  for (int i = 0; i < 200; ++i) {
    jobs.push_back(pool.submit([&] {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
    }));
  }
  for (auto& j : jobs) j.wait();
  seen.erase(std::this_thread::get_id());  // jobs the waiter ran itself
  EXPECT_LE(seen.size(), 3u);
}

// The threads come up after the pool is made; every one of them does, and a
// pool dropped before they are all up still ends cleanly.
TEST(BlobsWorkPool, EveryThreadComesUpAfterThePoolIsMade) {
  constexpr unsigned kThreads = 4;
  WorkPool pool(kThreads);
  EXPECT_EQ(pool.size(), kThreads);
  // Each job waits until all are running at once, which only that many
  // threads of the pool can do.
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0;
  std::set<std::thread::id> threads;
  std::vector<Pending> jobs;
  for (unsigned i = 0; i < kThreads; ++i) {
    jobs.push_back(pool.submit([&] {
      std::unique_lock lock(mu);
      threads.insert(std::this_thread::get_id());
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return running == kThreads; });
    }));
  }
  // Not waited for through `jobs` (the waiter would run one itself).
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == kThreads; });
  }
  for (auto& j : jobs) j.wait();
  EXPECT_EQ(threads.size(), kThreads);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  for (int i = 0; i < 20; ++i) {
    std::atomic<int> ran{0};
    {
      WorkPool dropped(3);
      (void)dropped.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(BlobsWorkPool, AWaiterRunsAJobNoThreadTookAndWaitsForOneRunning) {
  WorkPool pool(1);
  Gate gate;
  const Pending busy = pool.submit([&] { gate.hold(); });
  gate.wait_entered();
  std::thread::id ran_on;
  const Pending queued = pool.submit([&] { ran_on = std::this_thread::get_id(); });
  queued.wait();  // the only thread is held: this one runs it
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(busy.run_if_waiting()) << "a running job is not run twice";
  std::thread releaser([&] { gate.release(); });
  busy.wait();
  releaser.join();
}

TEST(BlobsWorkPool, ShutDownRunsWhatWasQueuedAndJoins) {
  std::atomic<int> done{0};
  {
    WorkPool pool(2);
    Gate gate;
    (void)pool.submit([&] {
      gate.hold();
      ++done;
    });
    gate.wait_entered();
    for (int i = 0; i < 50; ++i) (void)pool.submit([&] { ++done; });
    gate.release();
  }
  EXPECT_EQ(done.load(), 51);
}

TEST(BlobsWorkPool, SharedLoopEndsWhenItsWorkIsDoneEvenWithThePoolBusy) {
  for (const unsigned threads : {1u, 4u}) {
    WorkPool pool(threads);
    Gate gate;
    // Every thread held: the caller must get through the work alone.
    std::vector<Pending> held;
    for (unsigned i = 0; i < threads; ++i) held.push_back(pool.submit([&] { gate.hold(); }));
    gate.wait_entered();
    std::atomic<int> next{0}, sum{0};
    pool.run_shared(threads, [&] {
      for (int i; (i = next.fetch_add(1)) < 1000;) sum += i;
    });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
    gate.release();
    for (auto& h : held) h.wait();
  }
}

// The arena's chunks, made ahead on the pool (and taken in whatever order
// they are ready) or on the spot without one: every piece handed out is its
// own, 16-byte aligned, and keeps its bytes while any piece of its chunk is
// held, also after the arena is gone; also when far more blobs come than
// it was told to expect (it then makes no chunk ahead).
TEST(SmallBlobArena, PiecesStayDistinctAndValidAcrossChunks) {
  using qf::blobs::SmallBlobArena;
  for (const auto& [threads, expected] : {std::pair<unsigned, std::optional<std::size_t>>{0U, std::nullopt},
                                          {4U, std::nullopt}, {4U, 10}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, expecting " << expected.value_or(0));
    std::vector<std::shared_ptr<std::uint8_t>> held;
    std::vector<std::size_t> lens;
    {
      WorkPool pool(threads);
      SmallBlobArena arena(threads ? &pool : nullptr);
      arena.prepare(SmallBlobArena::kAhead + 1);
      if (expected) arena.expect(*expected);
      // Over five chunks, of sizes that do not divide one.
      std::size_t total = 0;
      for (std::size_t i = 0; total < 5 * SmallBlobArena::kChunk; ++i) {
        const std::size_t n = i % 7 == 0 ? 1 : 4096 + i % 13;
        auto p = arena.take(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.get()) % 16, 0U);
        std::memset(p.get(), static_cast<int>(i & 0xff), n);
        held.push_back(std::move(p));
        lens.push_back(n);
        total += n;
      }
      auto whole = arena.take(SmallBlobArena::kChunk);
      ASSERT_NE(whole, nullptr);
      std::memset(whole.get(), 0x5a, SmallBlobArena::kChunk);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      for (std::size_t j = 0; j < lens[i]; ++j) {
        ASSERT_EQ(held[i].get()[j], static_cast<std::uint8_t>(i & 0xff)) << i << " " << j;
      }
    }
  }
}
