#include "relay/task_set.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qf::relay {

struct TaskSet::Core {
  mutable std::mutex mu;
  std::condition_variable ended;  // notified when the last task ends
  bool aborted = false;
  std::uint64_t next_id = 0;
  std::size_t running = 0;
  // Abort handles of the running tasks, until the set is aborted.
  std::unordered_map<std::uint64_t, runtime::TaskAbortHandle> handles;
  // Tasks that ended before their handle was noted.
  std::unordered_set<std::uint64_t> ended_early;
};

TaskSet::Member::Member(std::shared_ptr<Core> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mu);
  id_ = core_->next_id++;
  ++core_->running;
}

TaskSet::Member::~Member() {
  if (!core_) return;  // moved into the task's frame
  std::lock_guard lock(core_->mu);
  if (!core_->aborted && core_->handles.erase(id_) == 0) core_->ended_early.insert(id_);
  if (--core_->running == 0) core_->ended.notify_all();
}

TaskSet::TaskSet() : core_(std::make_shared<Core>()) {}
TaskSet::~TaskSet() = default;

void TaskSet::note(std::uint64_t id, runtime::TaskAbortHandle handle) {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->aborted) {
      if (core_->ended_early.erase(id) == 0) core_->handles.emplace(id, std::move(handle));
      return;
    }
  }
  handle.abort();
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(core_->mu);
  return core_->running;
}

bool TaskSet::aborted() const {
  std::lock_guard lock(core_->mu);
  return core_->aborted;
}

bool TaskSet::abort_all() {
  std::vector<runtime::TaskAbortHandle> to_abort;
  {
    std::lock_guard lock(core_->mu);
    if (core_->aborted) return false;
    core_->aborted = true;
    for (auto& [id, handle] : core_->handles) to_abort.push_back(std::move(handle));
    core_->handles.clear();
    core_->ended_early.clear();
  }
  // Outside the lock: a task may unwind at once and leave the set.
  for (const auto& handle : to_abort) handle.abort();
  return true;
}

bool TaskSet::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(core_->mu);
  return core_->ended.wait_until(lock, deadline, [&] { return core_->running == 0; });
}

}  // namespace qf::relay
