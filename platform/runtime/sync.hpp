#pragma once
// Synchronisation between tasks: an asynchronous mutex and bounded channels.
// Waiting never blocks a worker thread, and every wait ends with
// operation_aborted when the waiting task is aborted. A send or receive that
// is cancelled (aborted, or the losing arm of a race) moves no item. Like an
// asio I/O object, a mutex or channel that still has waiting tasks must be
// destroyed before the runtime those tasks run on.

#include "platform/runtime/runtime.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qf::runtime {

// A mutex whose lock is awaited. Waiters get the lock in the order they
// asked for it. The guard may be held across co_await and released on any
// thread; an aborted task releases it while unwinding. The mutex must outlive
// its guards and waiters.
class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // The lock if it is free right now.
  std::optional<Guard> try_lock();
  // Tasks queued for the lock now (tests wait for a waiter to be queued).
  std::size_t waiters();

 private:
  void release();

  std::mutex mu_;
  bool locked_ = false;  // stays set while ownership passes to the next waiter
  detail::WaitQueue waiters_;
};

// A value reachable only through its AsyncMutex.
template <class T>
class AsyncMutexed {
 public:
  class [[nodiscard]] Guard {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    void unlock() { lock_.unlock(); value_ = nullptr; }

   private:
    friend class AsyncMutexed;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncMutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

 private:
  AsyncMutex mutex_;
  T value_;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  void close() {
    std::vector<WaitQueue::Waker> wakers;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      wakers = send_waiters.take_all();
      for (auto& w : recv_waiters.take_all()) wakers.push_back(std::move(w));
    }
    wake_all(wakers);
  }

  // Waiters recheck after every wake, so waking all of them is always safe:
  // a woken waiter that is being aborted cannot swallow a wake-up.
  bool try_send(T& value) {
    std::vector<WaitQueue::Waker> wakers;
    {
      std::lock_guard lock(mu);
      if (closed || buffer.size() >= capacity) return false;
      buffer.push_back(std::move(value));
      wakers = recv_waiters.take_all();
    }
    wake_all(wakers);
    return true;
  }

  // Empty when nothing is buffered; `drained` tells whether that is final.
  std::optional<T> try_recv(bool& drained) {
    std::optional<T> item;
    std::vector<WaitQueue::Waker> wakers;
    {
      std::lock_guard lock(mu);
      drained = buffer.empty() && closed;
      if (buffer.empty()) return std::nullopt;
      item.emplace(std::move(buffer.front()));
      buffer.pop_front();
      wakers = send_waiters.take_all();
    }
    wake_all(wakers);
    return item;
  }

  std::mutex mu;
  std::deque<T> buffer;
  const std::size_t capacity;
  bool closed = false;
  std::size_t senders = 0;    // live Sender handles
  std::size_t receivers = 0;  // live Receiver handles
  WaitQueue send_waiters;
  WaitQueue recv_waiters;
};

template <class T>
Task<bool> channel_send(std::shared_ptr<ChannelState<T>> st, T value) {
  for (;;) {
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    if (st->try_send(value)) co_return true;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) co_return false;
    }
    co_await st->send_waiters.wait(st->mu, [&st] { return st->closed || st->buffer.size() < st->capacity; });
  }
}

template <class T>
Task<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
  for (;;) {
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    bool drained = false;
    if (auto item = st->try_recv(drained)) co_return item;
    if (drained) co_return std::nullopt;
    co_await st->recv_waiters.wait(st->mu, [&st] { return st->closed || !st->buffer.empty(); });
  }
}

// Counts live handles of one side; the last one to go closes the channel.
template <class T, std::size_t ChannelState<T>::*Count>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  explicit ChannelEnd(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) { add(); }
  ChannelEnd(const ChannelEnd& other) : st_(other.st_) { add(); }
  ChannelEnd(ChannelEnd&& other) noexcept = default;
  ChannelEnd& operator=(ChannelEnd other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~ChannelEnd() {
    if (!st_) return;
    bool last = false;
    {
      std::lock_guard lock(st_->mu);
      last = --((*st_).*Count) == 0;
    }
    if (last) st_->close();
  }

 protected:
  void add() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++((*st_).*Count);
  }
  const std::shared_ptr<ChannelState<T>>& state() const {
    if (!st_) throw std::logic_error("use of an empty channel handle");
    return st_;
  }

 private:
  std::shared_ptr<ChannelState<T>> st_;
};

}  // namespace detail

// The sending side of a bounded channel; copies share it. The channel closes
// when the last Sender (or the last Receiver) is dropped, or on close().
template <class T>
class Sender : public detail::ChannelEnd<T, &detail::ChannelState<T>::senders> {
 public:
  using detail::ChannelEnd<T, &detail::ChannelState<T>::senders>::ChannelEnd;

  // Waits while the channel is full; false when the channel is closed (the
  // value is then dropped).
  Task<bool> send(T value) const { return detail::channel_send<T>(this->state(), std::move(value)); }
  // Sends only if there is room right now; `value` is left untouched when
  // this answers false (full or closed).
  bool try_send(T&& value) const { return this->state()->try_send(value); }
  void close() const { this->state()->close(); }
  bool is_closed() const {
    std::lock_guard lock(this->state()->mu);
    return this->state()->closed;
  }
  // Sends waiting for room now (tests wait for a send to be queued).
  std::size_t waiting_sends() const {
    std::lock_guard lock(this->state()->mu);
    return this->state()->send_waiters.size();
  }
};

// The receiving side; copies share it (each item goes to one receiver).
template <class T>
class Receiver : public detail::ChannelEnd<T, &detail::ChannelState<T>::receivers> {
 public:
  using detail::ChannelEnd<T, &detail::ChannelState<T>::receivers>::ChannelEnd;

  // The next item, waiting while none is buffered; nullopt once the channel
  // is closed and drained.
  Task<std::optional<T>> recv() const { return detail::channel_recv<T>(this->state()); }
  std::optional<T> try_recv() const {
    bool drained = false;
    return this->state()->try_recv(drained);
  }
  // Refuses further sends; what is buffered can still be received.
  void close() const { this->state()->close(); }
  // Receives waiting for an item now (tests wait for a receive to be queued).
  std::size_t waiting_receives() const {
    std::lock_guard lock(this->state()->mu);
    return this->state()->recv_waiters.size();
  }
};

// A bounded multi-producer, multi-consumer channel holding at most
// `capacity` (≥ 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qf::runtime
