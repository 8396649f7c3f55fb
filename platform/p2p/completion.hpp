#pragma once
// Calls made into the endpoint thread from other executors, and the waits they
// register there until what they wait for has happened.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

namespace qf::p2p::detail {

// The completion of one call made from another executor: set once on the
// endpoint thread, delivered on the caller's executor.
template <class T>
struct Completion {
  std::function<void(T)> deliver;
  std::function<void()> on_cancel;
  bool done = false;

  void complete(T value) {
    if (done) return;
    done = true;
    on_cancel = nullptr;
    auto d = std::move(deliver);
    deliver = nullptr;
    d(std::move(value));
  }
  // Ends a wait whose caller gave up on it; what the wait set up to undo goes first.
  void cancel(T value) {
    if (done) return;
    if (on_cancel) on_cancel();
    complete(std::move(value));
  }
};

// The calls one execution context (a caller's io_context) has waiting on
// endpoint threads, each with what resumes its caller. An endpoint reaches
// that only through here, and the context's destruction waits for a post in
// progress, so nothing is ever posted into a context that is gone. When the
// context is destroyed with calls still waiting (its owner stopped running
// it, as a runtime torn down at exit does), each wait is first ended on its
// endpoint's thread, which from then on no longer touches the caller's memory
// (a read fills a buffer in the caller's frame); only then is what resumes
// the caller destroyed, while the context still takes what that posts.
class PendingCalls : public asio::execution_context::service {
 public:
  using key_type = PendingCalls;
  inline static asio::execution_context::id id;

  // What resumes one caller.
  struct Call {
    virtual ~Call() = default;
    // Ends the wait on its endpoint's thread, then calls `ended` (from there).
    virtual void end(std::function<void()> ended) = 0;
  };

  class State {
   public:
    // Registers `call`; 0 when the context is being destroyed (nothing resumes there any more).
    std::uint64_t add(std::unique_ptr<Call> call) {
      std::lock_guard lock(mu_);
      if (!open_) return 0;
      const auto key = next_++;
      calls_.emplace(key, std::move(call));
      return key;
    }
    // Takes call `key` off the list and hands it to `f`, which posts into
    // the context: the context lasts until `f` has returned. Nothing when the
    // call is no longer listed (answered, or its context is going).
    template <class F>
    void finish(std::uint64_t key, F f) {
      std::unique_ptr<Call> call;
      {
        std::lock_guard lock(mu_);
        if (!open_) return;
        auto it = calls_.find(key);
        if (it == calls_.end()) return;
        call = std::move(it->second);
        calls_.erase(it);
        ++posting_;
      }
      // Outside the lock: what a post destroys at once (a context whose
      // strands are shut down already) may come back here.
      struct Done {
        State& s;
        ~Done() {
          std::lock_guard lock(s.mu_);
          if (--s.posting_ == 0) s.idle_.notify_all();
        }
      } done{*this};
      f(std::move(call));
    }
    // Closes the list once no post is in progress, and answers what was on it.
    std::unordered_map<std::uint64_t, std::unique_ptr<Call>> close() {
      std::unique_lock lock(mu_);
      open_ = false;
      idle_.wait(lock, [this] { return posting_ == 0; });
      return std::exchange(calls_, {});
    }

   private:
    std::mutex mu_;
    std::condition_variable idle_;
    bool open_ = true;                                                // under mu_
    std::size_t posting_ = 0;                                         // under mu_
    std::unordered_map<std::uint64_t, std::unique_ptr<Call>> calls_;  // under mu_
    std::uint64_t next_ = 1;                                          // under mu_
  };

  explicit PendingCalls(asio::execution_context& ctx) : service(ctx), state_(std::make_shared<State>()) {}

  // The calls of the context `ex` runs on.
  template <class Executor>
  static std::shared_ptr<State> of(const Executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    return asio::use_service<PendingCalls>(ctx).state_;
  }

  void shutdown() override {
    auto calls = state_->close();
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = calls.size();
    for (auto& [key, call] : calls) {
      call->end([&] {
        std::lock_guard lock(mu);
        if (--left == 0) cv.notify_all();
      });
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return left == 0; });
    }
    // Each caller's frame goes with the context (destroying a handler posts
    // its frame's unwinding there; the context's own shutdown drops that).
    calls.clear();
  }

 private:
  std::shared_ptr<State> state_;
};

// A waiting call's place on its context's list, kept by the endpoint side
// with the completion. When it goes without the call having been answered,
// the caller's frame is destroyed on its own context, as a dropped handler's is.
class PendingLink {
 public:
  using Dispose = void (*)(std::unique_ptr<PendingCalls::Call>);
  PendingLink(std::shared_ptr<PendingCalls::State> state, std::unique_ptr<PendingCalls::Call> call, Dispose dispose)
      : state_(std::move(state)), dispose_(dispose) {
    key_ = state_->add(std::move(call));
  }
  ~PendingLink() {
    if (key_ != 0) state_->finish(key_, dispose_);
  }
  PendingLink(const PendingLink&) = delete;
  PendingLink& operator=(const PendingLink&) = delete;

  // Hands the call to `f` (which posts its answer into the caller's context),
  // unless the context is gone or going.
  template <class F>
  void finish(F f) {
    if (key_ != 0) state_->finish(std::exchange(key_, 0), std::move(f));
  }

 private:
  std::shared_ptr<PendingCalls::State> state_;
  std::uint64_t key_ = 0;
  Dispose dispose_;
};

// A wait registered on the endpoint thread; `poll` answers true once it completed.
struct Op {
  std::function<bool()> poll;
  bool dead = false;
};
using OpList = std::vector<std::shared_ptr<Op>>;

template <class T, class Poll>
void wait_until(OpList& ops, const std::shared_ptr<Completion<T>>& c, Poll poll) {
  if (c->done) return;
  if (auto v = poll()) {
    c->complete(std::move(*v));
    return;
  }
  auto op = std::make_shared<Op>();
  op->poll = [c, poll]() mutable {
    if (c->done) return true;
    if (auto v = poll()) {
      c->complete(std::move(*v));
      return true;
    }
    return false;
  };
  std::weak_ptr<Op> weak = op;
  c->on_cancel = [weak] {
    if (auto o = weak.lock()) o->dead = true;
  };
  ops.push_back(std::move(op));
}

// Polls every live wait; drops the finished and the cancelled ones.
inline void poll_ops(OpList& ops) {
  // A poll may complete other waits' conditions; one pass over a snapshot is enough
  // because every state change polls again.
  auto snapshot = ops;
  for (auto& op : snapshot)
    if (!op->dead && op->poll()) op->dead = true;
  std::erase_if(ops, [](const auto& op) { return op->dead; });
}

}  // namespace qf::p2p::detail
