#pragma once
// The async runtime: C++20 coroutines on standalone asio.
//
// A task is a coroutine (`Task<T>`) started with `spawn`. Every task runs on
// a strand of its own over a multi-thread io_context, so its frames are never
// touched by two threads at once, and it owns a cancellation signal through
// which `TaskAbortHandle::abort` ends it at its next suspension point: the
// pending wait (timer, socket, mutex, channel, join, race, ...) ends with
// `operation_aborted`, the exception unwinds the coroutine (destructors of
// locals run, mutex guards are released), and the awaiter of the task sees
// `JoinError::Kind::Cancelled`. Code that awaits with `as_tuple` or
// `redirect_error` receives `operation_aborted` as an error code instead; its
// next co_await then throws, so it must not keep going on that error.
//
// Blocking work (file-system walks, compression, image decoding) goes to a
// separate pool through `spawn_blocking`; it never runs on a worker thread.
//
//   auto handle = qf::runtime::spawn(receive(ticket, options));
//   state->receive_task = handle.abort_handle();
//   auto outcome = co_await handle.join();   // Result<T, JoinError>
//   auto first = co_await qf::runtime::race(work(), qf::runtime::ctrl_c());
//   auto bounded = co_await qf::runtime::timeout(2s, router.shutdown());
//
// A coroutine keeps references, not copies: pass what a spawned coroutine
// uses as parameters (they are copied into its frame). A lambda coroutine
// with captures must not be spawned, since its closure object is gone when
// the task runs; write `[](Args a) -> Task<T> {...}(args)` instead.

#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qf::runtime {

// A lazily started coroutine; nothing runs until it is awaited or spawned.
template <class T = void>
using Task = asio::awaitable<T>;

// Runs tasks on `worker_threads` threads of one io_context and blocking jobs
// on `blocking_threads` threads of another. 0 picks the default: the hardware
// concurrency (at least 2) for workers, max(16, 2 × hardware) for the pool.
// The destructor stops both and joins their threads; tasks still suspended are
// destroyed with the io_context (their destructors run then).
class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Executor of the worker threads; `spawn` puts each task on a strand of it.
  asio::any_io_executor executor();
  // Executor of the pool for blocking work.
  asio::any_io_executor blocking_executor();

  unsigned worker_threads() const { return worker_count_; }

  // The process-wide runtime with default sizes, started on first use.
  static Runtime& global();
  // The runtime whose thread is the calling one (worker or blocking pool), or
  // nullptr on any other thread.
  static Runtime* current();

  // Runs `task` to completion and answers its value, for code that is not
  // itself a task (main, tools, tests, blocking jobs). An exception of the
  // task is rethrown here. Calling it from one of this runtime's worker
  // threads could deadlock, so that throws std::logic_error.
  template <class T>
  T block_on(Task<T> task);

 private:
  bool on_worker_thread() const;

  asio::io_context io_;
  asio::io_context blocking_io_;
  asio::executor_work_guard<asio::io_context::executor_type> io_work_;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_;
  unsigned worker_count_;
  // Written by starter_ until it has ended (the destructor joins it first).
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_;
  std::thread starter_;
};

// Why a task gave no value. `description` is the runtime's own text, used
// after prefixes such as "Task join error: ".
struct JoinError {
  enum class Kind { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::string description;

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_panic() const { return kind == Kind::Panicked; }

  static JoinError cancelled();
  // `what` is the message of the exception that ended the task.
  static JoinError panicked(const std::string& what);
};

namespace detail {

template <class T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The text of an exception, for JoinError descriptions.
std::string describe(const std::exception_ptr& error);

// Shared between a task, its JoinHandle and its abort handles.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  virtual ~TaskCore() = default;

  // Thread-safe. A task that has not started yet never starts; a suspended
  // one is cancelled on its strand; a blocking job that already runs goes on.
  void abort();
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }

  // Handles may outlive the runtime, the strand must not: it is dropped as
  // soon as the task's frame is gone (ended, or destroyed with the runtime).
  void release_strand();

  std::optional<asio::strand<asio::any_io_executor>> strand_;  // under mu_; async tasks only
  asio::cancellation_signal signal_;                           // used on the strand only
  bool cancel_delivered_ = false;                              // strand_ only
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};

  std::mutex mu_;
  std::condition_variable finished_cv_;
  WaitQueue joiners_;
  bool taken_ = false;  // the outcome has been handed to a joiner
};

template <class T>
class TaskState final : public TaskCore {
 public:
  void finish(Result<T, JoinError> outcome, std::exception_ptr panic = nullptr) {
    std::vector<WaitQueue::Waker> wakers;
    {
      std::lock_guard lock(mu_);
      if (finished_.load()) return;
      outcome_.emplace(std::move(outcome));
      panic_ = std::move(panic);
      finished_.store(true, std::memory_order_release);
      wakers = joiners_.take_all();
    }
    finished_cv_.notify_all();
    wake_all(wakers);
  }

  // Hands the outcome over once; with `mu_` held.
  Result<T, JoinError> take_locked() {
    if (taken_) throw std::logic_error("a task's outcome was taken twice");
    taken_ = true;
    return std::move(*outcome_);
  }

  std::optional<Result<T, JoinError>> outcome_;  // under mu_
  std::exception_ptr panic_;                     // under mu_
};

// Calls `f()` and keeps what it gave: its value (std::monostate for void) in
// `value`, or the exception it threw in `error`. Blocking work runs through
// this on the pool, and its caller picks the outcome up afterwards.
template <class F, class R = std::invoke_result_t<F&>>
void call_capturing(F& f, std::optional<value_t<R>>& value, std::exception_ptr& error) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      value.emplace();
    } else {
      value.emplace(f());
    }
  } catch (...) {
    error = std::current_exception();
  }
}

template <class T>
void finish_from(TaskState<T>& st, std::optional<value_t<T>>& value, const std::exception_ptr& error) {
  if (error) {
    st.finish(JoinError::panicked(describe(error)), error);
  } else if constexpr (std::is_void_v<T>) {
    st.finish(Result<void, JoinError>{});
  } else {
    st.finish(Result<T, JoinError>(std::move(*value)));
  }
}

// A parameter of the task body, so that it also runs when the runtime
// destroys a body that never started.
struct ReleaseStrandOnExit {
  std::shared_ptr<TaskCore> core;
  explicit ReleaseStrandOnExit(std::shared_ptr<TaskCore> c) : core(std::move(c)) {}
  ReleaseStrandOnExit(ReleaseStrandOnExit&&) noexcept = default;
  ~ReleaseStrandOnExit() {
    if (core) core->release_strand();
  }
};

// The body every spawned task runs in; it runs on the task's strand.
template <class T>
Task<void> run_task(Task<T> task, std::shared_ptr<TaskState<T>> st, ReleaseStrandOnExit) {
  if (st->abort_requested_.load()) {
    { auto never_started = std::move(task); }  // its parameters die before the joiner wakes
    st->finish(JoinError::cancelled());
    co_return;
  }
  std::optional<value_t<T>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace();
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Once an abort has reached the task while it waited, the task counts as
  // dropped there, whatever it did afterwards.
  if (st->cancel_delivered_) {
    st->finish(JoinError::cancelled());
  } else {
    finish_from<T>(*st, value, error);
  }
}

template <class T>
Task<Result<T, JoinError>> join_task(std::shared_ptr<TaskState<T>> st) {
  if (!st) throw std::logic_error("join on an empty JoinHandle");
  co_await st->joiners_.wait(st->mu_, [&st] { return st->finished_.load(); });
  throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  std::lock_guard lock(st->mu_);
  co_return st->take_locked();
}

template <class T>
Result<T, JoinError> wait_blocking(TaskState<T>& st, std::exception_ptr& panic) {
  std::unique_lock lock(st.mu_);
  st.finished_cv_.wait(lock, [&st] { return st.finished_.load(); });
  panic = st.panic_;
  return st.take_locked();
}

asio::any_io_executor without_strand(const asio::any_io_executor& ex);
Runtime& current_or_global();
bool random_bit();

}  // namespace detail

// Aborts a task from anywhere; copyable, cheap. An empty handle does nothing.
class TaskAbortHandle {
 public:
  TaskAbortHandle() = default;
  explicit TaskAbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  // Asks the task to stop at its next suspension point and returns at once.
  // Aborting a finished task does nothing.
  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return !core_ || core_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// The owner's view of a spawned task. Dropping it detaches the task, which
// keeps running.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Waits for the task's end: its value, or why there is none. The outcome
  // is handed over once; a join that is cancelled (its task aborted, or it
  // lost a race) leaves it for a later join. Aborting the awaiting task stops
  // this wait, not the joined task.
  Task<Result<T, JoinError>> join() const { return detail::join_task<T>(st_); }

  TaskAbortHandle abort_handle() const { return TaskAbortHandle(st_); }
  void abort() const { abort_handle().abort(); }
  bool is_finished() const { return !st_ || st_->is_finished(); }

 private:
  friend class Runtime;
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on its own strand of `ex` (a strand given here is replaced by
// a fresh strand on the executor beneath it, so tasks do not serialise each
// other).
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, Task<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>();
  st->strand_.emplace(asio::make_strand(detail::without_strand(ex)));
  asio::co_spawn(*st->strand_, detail::run_task<T>(std::move(task), st, detail::ReleaseStrandOnExit(st)),
                 asio::bind_cancellation_slot(st->signal_.slot(), [st](std::exception_ptr error) {
                   // Only reached with the body unfinished when the task was
                   // cancelled before its body started.
                   if (!st->is_finished()) {
                     if (error && !st->abort_requested_.load()) {
                       st->finish(JoinError::panicked(detail::describe(error)), error);
                     } else {
                       st->finish(JoinError::cancelled());
                     }
                   }
                 }));
  return JoinHandle<T>(std::move(st));
}

// Starts `task` on the current runtime (the one whose thread calls), else on
// the global runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn(detail::current_or_global().executor(), std::move(task));
}

// Runs `f()` on `rt`'s pool for blocking work. An exception of `f` ends the
// job with JoinError Panicked, its description holding the exception's text.
// Aborting a job that has not started yet cancels it; a running job goes on.
template <class F>
JoinHandle<std::invoke_result_t<F&>> spawn_blocking(Runtime& rt, F f) {
  using R = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::TaskState<R>>();
  // What the job holds goes before its end is told: once a join answers,
  // nothing the job captured (a store, a file) is still held by the pool.
  asio::post(rt.blocking_executor(), [st, f = std::optional<F>(std::move(f))]() mutable {
    if (st->abort_requested_.load()) {
      f.reset();
      st->finish(JoinError::cancelled());
      return;
    }
    std::optional<detail::value_t<R>> value;
    std::exception_ptr error;
    detail::call_capturing(*f, value, error);
    f.reset();
    detail::finish_from<R>(*st, value, error);
  });
  return JoinHandle<R>(std::move(st));
}

// On the current runtime, else on the global one.
template <class F>
JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F f) {
  return spawn_blocking(detail::current_or_global(), std::move(f));
}

template <class T>
T Runtime::block_on(Task<T> task) {
  if (on_worker_thread()) throw std::logic_error("block_on called from a worker thread of the same runtime");
  auto handle = spawn(executor(), std::move(task));
  std::exception_ptr panic;
  auto outcome = detail::wait_blocking(*handle.st_, panic);
  if (!outcome.ok()) {
    if (panic) std::rethrow_exception(panic);
    throw std::runtime_error(outcome.error().description);
  }
  if constexpr (!std::is_void_v<T>) return std::move(outcome).value();
}

// Suspends the calling task for `duration`.
Task<void> sleep_for(std::chrono::nanoseconds duration);

// The inner task did not finish within its time.
struct Elapsed {
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

// The outcome of a race: index 0 when `a` won, 1 when `b` won. A void task
// contributes std::monostate.
template <class A, class B>
using RaceResult = std::variant<detail::value_t<A>, detail::value_t<B>>;

namespace detail {

template <class V>
struct RaceState {
  std::optional<V> winner;
  std::exception_ptr error;
  bool decided = false;
  bool running[2] = {false, false};
  asio::cancellation_signal arms[2];
  UniqueFunction<void()> resume_parent;

  void cancel_arm(int i) {
    if (running[i]) arms[i].emit(asio::cancellation_type::terminal);
  }
  // Called by arm `i` as the last thing it does, on the racing task's strand.
  void arm_done(int i, std::optional<V> value, std::exception_ptr e) {
    running[i] = false;
    if (!decided) {
      decided = true;
      winner = std::move(value);
      error = std::move(e);
      cancel_arm(1 - i);
    }
    if (!running[0] && !running[1] && resume_parent) std::exchange(resume_parent, {})();
  }
};

template <std::size_t I, class V, class T>
Task<void> race_arm(Task<T> task, std::shared_ptr<RaceState<V>> st) {
  std::optional<V> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace(std::in_place_index<I>);
    } else {
      value.emplace(std::in_place_index<I>, co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  st->arm_done(static_cast<int>(I), std::move(value), std::move(error));
}

}  // namespace detail

// Runs `a` and `b` concurrently inside the calling task (on its strand) and
// answers the first to finish; the other is cancelled and awaited until it
// has unwound, so its destructors have run when race returns. An exception of
// the first to finish is rethrown. Which arm is started, and therefore
// preferred when both are ready at once, is chosen at random on every call.
// Cancelling the calling task cancels both arms.
template <class A, class B>
Task<RaceResult<A, B>> race(Task<A> a, Task<B> b) {
  using V = RaceResult<A, B>;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::RaceState<V>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto&& handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        st->resume_parent = detail::resume_on_own_executor<>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<detail::RaceState<V>>(st)](asio::cancellation_type) {
            if (auto s = weak.lock()) {
              s->cancel_arm(0);
              s->cancel_arm(1);
            }
          });
        }
        auto launch = [&](int i) {
          if (st->decided) return;  // the other arm finished without suspending
          st->running[i] = true;
          auto done = asio::bind_cancellation_slot(st->arms[i].slot(), [st](std::exception_ptr) {});
          if (i == 0) {
            asio::co_spawn(ex, detail::race_arm<0, V>(std::move(a), st), std::move(done));
          } else {
            asio::co_spawn(ex, detail::race_arm<1, V>(std::move(b), st), std::move(done));
          }
        };
        const int first = detail::random_bit() ? 1 : 0;
        launch(first);
        launch(1 - first);
      },
      asio::use_awaitable);
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(*st->winner);
}

// Runs `task` for at most `duration`; on time-out the task is cancelled and
// unwound before Elapsed is answered.
template <class T>
Task<Result<T, Elapsed>> timeout(std::chrono::nanoseconds duration, Task<T> task) {
  auto outcome = co_await race(std::move(task), sleep_for(duration));
  if (outcome.index() == 1) co_return Elapsed{};
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, Elapsed>{};
  } else {
    co_return std::get<0>(std::move(outcome));
  }
}

// Awaited, makes the calling task deaf to cancellation from then on: its
// waits run to their end, an abort (earlier or later) no longer ends them.
// For the clean-up a cancelled task owes before it may end, such as stopping
// and joining the tasks it started, so that its end means nothing of it
// still runs; the task is meant to end right after (rethrowing what unwound
// it, which still makes it end cancelled).
//
//   catch (...) { unwinding = std::current_exception(); }
//   co_await qf::runtime::ignore_cancellation();
//   co_await download.stop();
//   std::rethrow_exception(unwinding);
inline auto ignore_cancellation() {
  return asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
}

// Completes when the process receives SIGINT (console Ctrl+C) after the call
// started waiting; every waiter wakes. The first call installs the handler for
// the rest of the process, so from then on SIGINT no longer ends the process.
// Where the handler cannot be installed, the wait completes at once.
Task<void> ctrl_c();
// Tasks waiting in ctrl_c() now (tests raise SIGINT once theirs waits).
std::size_t ctrl_c_waiters();

}  // namespace qf::runtime
