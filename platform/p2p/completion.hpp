#pragma once
// Calls made into the endpoint thread from other executors, and the waits they
// register there until what they wait for has happened.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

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
