#pragma once
// Carrying work over to the GTK thread. Every GTK and WebKit call of the
// shell happens on the thread that built the application; other threads post
// work to it, or post and wait for the answer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/result.hpp"

namespace qf::shell::gtk::main_thread {

// Makes the calling thread the GTK thread.
void adopt_current();
bool is_current();

// Runs `work` on the GTK thread, in the order of posting, once the event loop
// turns. Never runs it inline.
void post(std::function<void()> work);

// After the event loop has ended nothing posted runs any more: waiting calls
// give up instead of waiting for ever.
void shut_down();
bool is_shut_down();

// Runs `work` on the GTK thread and waits for its result (inline when called
// there). Fails with "application exited" when the loop is gone.
template <class T>
Result<T> call(std::function<Result<T>()> work) {
  if (is_current()) return work();
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<T>> result;
  };
  auto slot = std::make_shared<Slot>();
  post([slot, work = std::move(work)] {
    auto result = work();
    std::lock_guard lock(slot->mutex);
    slot->result.emplace(std::move(result));
    slot->ready.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  while (!slot->result) {
    if (is_shut_down()) return Error("application exited");
    slot->ready.wait_for(lock, std::chrono::milliseconds(100));
  }
  return std::move(*slot->result);
}

}  // namespace qf::shell::gtk::main_thread
