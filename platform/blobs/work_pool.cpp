#include "platform/blobs/work_pool.hpp"

#include <algorithm>
#include <system_error>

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

WorkPool::WorkPool(unsigned threads) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: waiters run the jobs themselves
    }
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  // Jobs no thread took are run here, so no waiter is left hanging.
  for (auto& job : queue_) job->take_and_run();
}

Pending WorkPool::submit(std::function<void()> job) {
  auto pj = std::make_shared<detail::PoolJob>();
  pj->fn = std::move(job);
  if (!threads_.empty()) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(pj);
    }
    cv_.notify_one();
  }
  return Pending(std::move(pj));
}

void WorkPool::run_shared(unsigned helpers, const std::function<void()>& loop) {
  helpers = std::min(helpers, size());
  std::vector<Pending> started;
  started.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) started.push_back(submit([&loop] { loop(); }));
  loop();
  for (auto& p : started) p.wait();
}

void WorkPool::run() {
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
