#pragma once
// The store's own threads: a fixed number of them, started in the background
// when the pool is made (the maker goes on at once; a job queued before a
// thread is up waits for one, or runs on its waiter) and joined when it goes,
// for the file work of the store that must not run on the async runtime's
// workers (hashing large blobs, copying exports, writing
// large downloads, reading ahead for a provider).
//
// A job handed to the pool is waited for through its `Pending`. Waiting for a
// job that no thread has taken yet runs it on the waiting thread, so a caller
// never waits behind a full pool, and jobs that wait for other jobs cannot
// tie the pool up among themselves.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qf::blobs {

namespace detail {
struct PoolJob;
}

// One job handed to a WorkPool. Copies share the job; waiting on any of them
// waits for it. An empty Pending has nothing to wait for.
class Pending {
 public:
  Pending() = default;
  explicit Pending(std::shared_ptr<detail::PoolJob> job) : job_(std::move(job)) {}

  // Returns once the job has run: on a thread of the pool, or here when no
  // thread had taken it yet.
  void wait() const;
  // Runs the job here if no thread has taken it yet; answers whether it did.
  bool run_if_waiting() const;
  bool valid() const { return job_ != nullptr; }

 private:
  std::shared_ptr<detail::PoolJob> job_;
};

// glibc grows the heap of a thread other than the first one page at a time,
// with a call to the kernel per page (an mprotect, which also stalls every
// other thread of the process that faults meanwhile); a thread that builds a
// folder tree's paths or a large index transaction makes hundreds of them.
// This grows the calling thread's heap in a few large steps, once per thread;
// the blocks are freed at once and serve the thread's later allocations. The
// pool's threads and the callers of run_shared do it themselves.
void grow_thread_heap();

class WorkPool {
 public:
  // `threads` = 0: one per processor.
  explicit WorkPool(unsigned threads = 0);
  // Runs what is still queued, then joins every thread.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The threads the pool has, or is still starting.
  unsigned size() const { return size_.load(std::memory_order_relaxed); }

  // Queues `job`. A pool without threads (none could be started) leaves it
  // to the waiter.
  Pending submit(std::function<void()> job);

  // Runs `loop` on the calling thread and on up to `helpers` threads of the
  // pool at once, and returns when every run has returned. `loop` takes its
  // work from a shared source until that is empty, so runs that start late
  // find nothing left and return at once.
  void run_shared(unsigned helpers, const std::function<void()>& loop);

 private:
  void run();
  // On the first thread: starts the others, then works like them.
  void start_rest(unsigned threads);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<detail::PoolJob>> queue_;
  bool stopping_ = false;
  bool starting_ = false;  // the first thread still starts the others
  std::condition_variable started_cv_;
  std::atomic<unsigned> size_{0};
  std::thread first_;
  std::vector<std::thread> threads_;  // the others; complete once `starting_` is false
};

}  // namespace qf::blobs
