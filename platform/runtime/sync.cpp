#include "platform/runtime/sync.hpp"

namespace qf::runtime {

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiters() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  // Either the lock is free by the time the wait is queued, or release()
  // hands it straight to this waiter.
  co_await waiters_.wait(mu_, [this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  });
  co_return Guard(this);
}

void AsyncMutex::release() {
  detail::WaitQueue::Waker next;
  {
    std::lock_guard lock(mu_);
    next = waiters_.take_one();
    if (!next) locked_ = false;
  }
  if (next) next(std::error_code{});
}

}  // namespace qf::runtime
