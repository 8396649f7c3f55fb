#pragma once
// The tasks a service starts (its listeners' loops and the connections they
// take), so that stopping the service ends them all and waits until each has
// unwound: nothing of theirs is left suspended should the executor go away
// next.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "platform/runtime/runtime.hpp"

namespace qf::relay {

class TaskSet {
 public:
  TaskSet();
  // Neither aborts nor waits: tasks still running keep what they need.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on `executor` as a member of the set. Once the set has been
  // aborted the task is aborted at once (it may not get to run at all), and
  // waited for all the same.
  template <class T>
  runtime::JoinHandle<T> spawn(const asio::any_io_executor& executor, runtime::Task<T> task) {
    Member member(core_);
    const auto id = member.id();
    auto handle = runtime::spawn(executor, run_member(std::move(task), std::move(member)));
    note(id, handle.abort_handle());
    return handle;
  }

  // Tasks started and not yet ended.
  std::size_t size() const;
  bool aborted() const;

  // Aborts every task, and every one started later. False when the set was
  // aborted already.
  bool abort_all();
  // Waits until every task has ended, or `deadline` has passed; true when
  // all have ended. Not to be called from a task of the set.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Core;

  // Held by a running task as a parameter, so it leaves the set when the
  // task's frame is gone: whether the task ran to its end, was aborted
  // before it started, or was dropped with the executor.
  class Member {
   public:
    explicit Member(std::shared_ptr<Core> core);
    Member(Member&& other) noexcept : core_(std::move(other.core_)), id_(other.id_) {}
    Member& operator=(Member&&) = delete;
    ~Member();
    std::uint64_t id() const { return id_; }

   private:
    std::shared_ptr<Core> core_;
    std::uint64_t id_;
  };

  template <class T>
  static runtime::Task<T> run_member(runtime::Task<T> task, Member) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      co_return co_await std::move(task);
    }
  }

  // Keeps the abort handle of the task `id` while it runs.
  void note(std::uint64_t id, runtime::TaskAbortHandle handle);

  std::shared_ptr<Core> core_;
};

}  // namespace qf::relay
