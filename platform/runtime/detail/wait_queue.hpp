#pragma once
// Building blocks shared by the runtime's waits (join, mutex, channel,
// interrupt). Not part of the public interface.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace qf::runtime::detail {

// A move-only std::function: completion handlers of coroutines cannot be
// copied.
template <class Sig>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT
  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Wraps a completion handler so that any thread may complete it: the call
// only posts the handler to its own executor (a coroutine resumes on its
// strand, never on the completing thread). Until then the executor counts
// the wait as outstanding work, as it would a pending socket operation.
template <class... Args, class Handler>
UniqueFunction<void(Args...)> resume_on_own_executor(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return [h = std::move(handler), work = std::move(work)](Args... args) mutable {
    asio::post(work, [h = std::move(h), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
  };
}

// A FIFO of suspended coroutines guarded by the owner's std::mutex. A waiter
// leaves the queue either when the owner wakes it (success) or when its task
// is cancelled (operation_aborted, thrown from the co_await).
class WaitQueue {
 public:
  using Waker = UniqueFunction<void(std::error_code)>;

  // Suspends the calling coroutine. `ready` runs once, under `mu`, before
  // queueing; when it answers true the wait completes at once. It may change
  // the owner's state (the mutex takes ownership there).
  template <class Ready>
  auto wait(std::mutex& mu, Ready ready) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [this, &mu, ready = std::move(ready)](auto&& handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(mu);
          if (ready()) {
            lock.unlock();
            resume_on_own_executor<std::error_code>(std::move(handler))(std::error_code{});
            return;
          }
          auto node = std::make_shared<Node>();
          node->waker = resume_on_own_executor<std::error_code>(std::move(handler));
          nodes_.push_back(node);
          if (slot.is_connected()) {
            // Runs on the waiter's own strand when its task is cancelled; a
            // waiter that was already woken is left alone.
            slot.assign([this, &mu, weak = std::weak_ptr<Node>(node)](asio::cancellation_type) {
              Waker waker;
              {
                std::lock_guard guard(mu);
                auto n = weak.lock();
                if (!n || !n->waker) return;
                nodes_.remove(n);
                waker = std::move(n->waker);
              }
              waker(asio::error::operation_aborted);
            });
          }
        },
        asio::use_awaitable);
  }

  // Both take waiters out of the queue; call with the owner's mutex held and
  // run the wakers after releasing it.
  Waker take_one() {
    if (nodes_.empty()) return {};
    Waker w = std::move(nodes_.front()->waker);
    nodes_.pop_front();
    return w;
  }
  std::vector<Waker> take_all() {
    std::vector<Waker> out;
    out.reserve(nodes_.size());
    for (auto& n : nodes_) out.push_back(std::move(n->waker));
    nodes_.clear();
    return out;
  }
  // Waiters queued now; call with the owner's mutex held.
  std::size_t size() const { return nodes_.size(); }

 private:
  struct Node {
    Waker waker;
  };
  std::list<std::shared_ptr<Node>> nodes_;
};

// A woken waiter resumes some time after its wake-up; if its task or race
// arm was cancelled in between, it must not consume anything (an item, a
// task's outcome) that would then be thrown away with it.
inline void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
  }
}

inline void wake_all(std::vector<WaitQueue::Waker>& wakers) {
  for (auto& w : wakers) w(std::error_code{});
}

}  // namespace qf::runtime::detail
