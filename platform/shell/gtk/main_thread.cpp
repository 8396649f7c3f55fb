/*
 * Collects closures from any thread in one locked queue and runs them in batches from a GLib idle
 * source. The scheduled flag keeps at most one source waiting for a batch.
 */
#include "platform/shell/gtk/main_thread.hpp"

#include <atomic>
#include <deque>
#include <thread>

#include <glib.h>

namespace qf::shell::gtk::main_thread {

namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

Queue& queue() {
  static Queue q;
  return q;
}

std::atomic<std::thread::id> gtk_thread{};
std::atomic<bool> shut{false};

gboolean drain(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue().mutex);
    // Swapping the batch out lets the work run without the lock: a closure that posts again would
    // otherwise deadlock. Its new item goes into a later batch.
    batch.swap(queue().items);
    queue().scheduled = false;
  }
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

}  // namespace

void adopt_current() {
  gtk_thread = std::this_thread::get_id();
  shut = false;
}

bool is_current() { return gtk_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> work) {
  std::lock_guard lock(queue().mutex);
  queue().items.push_back(std::move(work));
  if (!queue().scheduled) {
    queue().scheduled = true;
    // One source drains everything posted so far: work runs in posting order.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

void shut_down() { shut = true; }

bool is_shut_down() { return shut.load(); }

}  // namespace qf::shell::gtk::main_thread
