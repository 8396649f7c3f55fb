/*
 * Keeps a numbered table of threads behind one mutex. Each thread marks its own entry ended under
 * that mutex and wakes the waiters; whoever then joins it erases the entry. Only ended threads are
 * joined, so joining with the mutex held cannot deadlock.
 */
#include "platform/p2p/loop_threads.hpp"

#include <utility>
#include <vector>

namespace qf::p2p::detail {

LoopThreads& LoopThreads::instance() {
  static LoopThreads threads;
  return threads;
}

LoopThreads::~LoopThreads() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, e] : threads_)
      if (!e.ended && e.stop) stops.push_back(std::exchange(e.stop, nullptr));
  }
  // Called with mu_ released, because a loop that finishes needs mu_ to mark itself ended.
  for (auto& stop : stops) stop();
  std::unique_lock lock(mu_);
  ended_cv_.wait(lock, [this] {
    for (const auto& [n, e] : threads_)
      if (!e.ended) return false;
    return true;
  });
  reap_locked();
}

std::uint64_t LoopThreads::start(std::function<void()> body, std::function<void()> stop) {
  // Held until the std::thread is stored: a body that returns at once still blocks on mu_ before
  // it can be seen as ended and joined.
  std::lock_guard lock(mu_);
  reap_locked();
  const auto n = next_++;
  auto& e = threads_[n];
  e.stop = std::move(stop);
  e.thread = std::thread([this, n, body = std::move(body)]() mutable {
    body();
    // Destroys what the body captured before the entry reads as ended, and outside the lock.
    body = nullptr;
    std::lock_guard done(mu_);
    if (auto it = threads_.find(n); it != threads_.end()) it->second.ended = true;
    ended_cv_.notify_all();
  });
  return n;
}

void LoopThreads::join(std::uint64_t n) {
  std::unique_lock lock(mu_);
  ended_cv_.wait(lock, [&] {
    auto it = threads_.find(n);
    return it == threads_.end() || it->second.ended;
  });
  auto it = threads_.find(n);
  if (it == threads_.end()) return;
  // An ended thread only returns from its function: joining it here is brief.
  it->second.thread.join();
  threads_.erase(it);
}

std::size_t LoopThreads::count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void LoopThreads::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->second.ended) {
      ++it;
      continue;
    }
    it->second.thread.join();
    it = threads_.erase(it);
  }
}

}  // namespace qf::p2p::detail
