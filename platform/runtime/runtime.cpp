#include "platform/runtime/runtime.hpp"

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <random>

namespace qf::runtime {

namespace {

thread_local Runtime* t_current = nullptr;
thread_local Runtime* t_worker_of = nullptr;  // set on worker threads only

unsigned default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }
unsigned default_blocking() { return std::max(16u, 2 * std::thread::hardware_concurrency()); }

// A handler that throws past asio must not take the thread down with it;
// tasks catch their own exceptions, so this only guards raw handlers.
void run_loop(asio::io_context& io, Runtime* owner, bool worker) {
  t_current = owner;
  if (worker) t_worker_of = owner;
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "runtime: a handler threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "runtime: a handler threw an unknown exception\n");
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : io_(static_cast<int>(worker_threads ? worker_threads : default_workers())),
      io_work_(asio::make_work_guard(io_)),
      blocking_work_(asio::make_work_guard(blocking_io_)),
      worker_count_(worker_threads ? worker_threads : default_workers()) {
  const unsigned blocking = blocking_threads ? blocking_threads : default_blocking();
  workers_.reserve(worker_count_);
  blocking_.reserve(blocking);
  // One thread of each kind starts here, so work can begin at once; the others
  // are started by a thread of their own meanwhile. Starting a thread costs
  // far more than its first job here (page faults, address-space changes), and
  // a process usually needs few of them to begin with.
  workers_.emplace_back([this] { run_loop(io_, this, true); });
  blocking_.emplace_back([this] { run_loop(blocking_io_, this, false); });
  starter_ = std::thread([this, blocking] {
    for (unsigned i = 1; i < worker_count_; ++i) workers_.emplace_back([this] { run_loop(io_, this, true); });
    for (unsigned i = 1; i < blocking; ++i) blocking_.emplace_back([this] { run_loop(blocking_io_, this, false); });
  });
}

Runtime::~Runtime() {
  // Every thread has started before any is stopped and joined.
  starter_.join();
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_io_.stop();
  for (auto& t : workers_) t.join();
  for (auto& t : blocking_) t.join();
}

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() { return blocking_io_.get_executor(); }

Runtime& Runtime::global() {
  static Runtime runtime;
  return runtime;
}

Runtime* Runtime::current() { return t_current; }

bool Runtime::on_worker_thread() const { return t_worker_of == this; }

JoinError JoinError::cancelled() { return JoinError{Kind::Cancelled, "task was cancelled"}; }
JoinError JoinError::panicked(const std::string& what) { return JoinError{Kind::Panicked, "task panicked: " + what}; }

namespace detail {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void TaskCore::abort() {
  if (is_finished()) return;
  abort_requested_.store(true);
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(mu_);
    strand = strand_;
  }
  if (!strand) return;  // a blocking job checks the flag when it starts
  // The signal belongs to the task's strand; posting also lets a task that
  // is running right now reach its next suspension point first.
  asio::post(*strand, [self = shared_from_this()] {
    if (self->is_finished()) return;
    self->cancel_delivered_ = true;
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskCore::release_strand() {
  std::optional<asio::strand<asio::any_io_executor>> strand;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  strand.swap(strand_);
}

asio::any_io_executor without_strand(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

Runtime& current_or_global() {
  Runtime* rt = Runtime::current();
  return rt ? *rt : Runtime::global();
}

bool random_bit() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

}  // namespace detail

Task<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

// One SIGINT registration for the whole process; each signal wakes everyone
// waiting at that moment. It lives for the rest of the process (never
// destroyed, so no handler runs against a dead object at exit).
class InterruptHub {
 public:
  static InterruptHub& instance() {
    static InterruptHub* hub = new InterruptHub(Runtime::global().executor());
    return *hub;
  }

  Task<void> wait() {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (!registered_) co_return;
      seen = generation_;
    }
    co_await waiters_.wait(mu_, [this, seen] { return generation_ != seen; });
  }

  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  explicit InterruptHub(const asio::any_io_executor& ex) : signals_(ex) {
    std::error_code ec;
    signals_.add(SIGINT, ec);
    registered_ = !ec;
    if (registered_) arm();
  }

  void arm() {
    signals_.async_wait([this](const std::error_code& ec, int) {
      if (ec) return;
      std::vector<detail::WaitQueue::Waker> wakers;
      {
        std::lock_guard lock(mu_);
        ++generation_;
        wakers = waiters_.take_all();
      }
      detail::wake_all(wakers);
      arm();
    });
  }

  asio::signal_set signals_;
  std::mutex mu_;
  detail::WaitQueue waiters_;
  std::uint64_t generation_ = 0;
  bool registered_ = false;
};

}  // namespace

Task<void> ctrl_c() { return InterruptHub::instance().wait(); }
std::size_t ctrl_c_waiters() { return InterruptHub::instance().waiting(); }

}  // namespace qf::runtime
