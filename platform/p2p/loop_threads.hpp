#pragma once
// The threads that run endpoint event loops, owned from start to join.
//
// A loop thread is joined by whoever closes its endpoint, else by the next
// start once its loop has ended, else at exit: then every loop still running
// is first asked to stop. No thread of the engine outlives the process's
// static destructors, and none is left detached.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qf::p2p::detail {

class LoopThreads {
 public:
  static LoopThreads& instance();

  LoopThreads() = default;
  // Asks every loop still running to stop and joins every thread.
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // Runs `body` on a new thread and answers its number. `stop` asks the loop
  // to end; it is called from another thread, at most once, and only at exit.
  std::uint64_t start(std::function<void()> body, std::function<void()> stop);
  // Waits for thread `n` to end and joins it; at once when it was joined
  // already. Never from thread `n` itself.
  void join(std::uint64_t n);
  // Threads started and not joined yet.
  std::size_t count() const;

 private:
  struct Entry {
    std::thread thread;
    std::function<void()> stop;
    bool ended = false;
  };
  // Joins the threads whose body has returned.
  void reap_locked();

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::map<std::uint64_t, Entry> threads_;
  std::uint64_t next_ = 1;
};

}  // namespace qf::p2p::detail
