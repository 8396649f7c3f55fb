#include "platform/blobs/work_pool.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace qf::blobs {

namespace detail {

struct PoolJob {
  enum class State { Queued, Running, Done };
  std::mutex mu;
  std::condition_variable done_cv;
  State state = State::Queued;
  std::function<void()> fn;

  // Runs the job unless another thread has taken it; answers whether it ran here.
  bool take_and_run() {
    {
      std::lock_guard lock(mu);
      if (state != State::Queued) return false;
      state = State::Running;
    }
    fn();
    fn = nullptr;  // what the job holds goes before its waiter wakes
    {
      std::lock_guard lock(mu);
      state = State::Done;
    }
    done_cv.notify_all();
    return true;
  }
};

}  // namespace detail

void Pending::wait() const {
  if (!job_ || job_->take_and_run()) return;
  std::unique_lock lock(job_->mu);
  job_->done_cv.wait(lock, [this] { return job_->state == detail::PoolJob::State::Done; });
}

bool Pending::run_if_waiting() const { return job_ && job_->take_and_run(); }

// Starting a thread costs the maker most of a millisecond here; the pool is
// made just before its first work (a share's scan), which the maker begins
// alone while the threads come up one by one.
WorkPool::WorkPool(unsigned threads) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  size_ = threads;
  starting_ = true;
  try {
    first_ = std::thread([this, threads] {
      start_rest(threads);
      run();
    });
  } catch (const std::system_error&) {
    starting_ = false;
    size_ = 0;  // none: waiters run the jobs themselves
  }
}

void WorkPool::start_rest(unsigned threads) {
  std::vector<std::thread> started;
  started.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    try {
      started.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // fewer threads: waiters run what they leave
    }
  }
  {
    std::lock_guard lock(mu_);
    size_ = static_cast<unsigned>(started.size()) + 1;
    threads_ = std::move(started);
    starting_ = false;
  }
  started_cv_.notify_all();
}

WorkPool::~WorkPool() {
  {
    std::unique_lock lock(mu_);
    started_cv_.wait(lock, [this] { return !starting_; });
    stopping_ = true;
  }
  cv_.notify_all();
  if (first_.joinable()) first_.join();
  for (auto& t : threads_) t.join();
  // Jobs no thread took are run here, so no waiter is left hanging.
  for (auto& job : queue_) job->take_and_run();
}

Pending WorkPool::submit(std::function<void()> job) {
  auto pj = std::make_shared<detail::PoolJob>();
  pj->fn = std::move(job);
  if (size() > 0) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(pj);
    }
    cv_.notify_one();
  }
  return Pending(std::move(pj));
}

void WorkPool::run_shared(unsigned helpers, const std::function<void()>& loop) {
  grow_thread_heap();
  helpers = std::min(helpers, size());
  std::vector<Pending> started;
  started.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) started.push_back(submit([&loop] { loop(); }));
  loop();
  for (auto& p : started) p.wait();
}

void grow_thread_heap() {
#if defined(__GLIBC__)
  // A small block after the large ones, held until the thread ends, keeps
  // them from merging into the top of the heap once freed: glibc would hand
  // such a top back to the system (and its pages would fault in afresh).
  struct Guard {
    void* block = nullptr;
    ~Guard() { std::free(block); }
  };
  thread_local Guard guard;
  if (guard.block != nullptr) return;
  constexpr std::size_t kBlock = 120 * 1024;  // below glibc's threshold for a mapping of its own
  constexpr std::size_t kBlocks = 8;
  std::array<void*, kBlocks> blocks{};
  for (auto& b : blocks) {
    b = std::malloc(kBlock);
    asm volatile("" : : "r"(b) : "memory");  // kept: the compiler may not drop the pair
  }
  guard.block = std::malloc(1);
  for (auto* b : blocks) std::free(b);
  if (guard.block == nullptr) guard.block = std::malloc(1);  // tried again next time when it failed
#endif
}

void WorkPool::run() {
  grow_thread_heap();
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->take_and_run();
    job.reset();
    lock.lock();
  }
}

}  // namespace qf::blobs
