#pragma once
// A child process whose standard output is read line by line while it runs,
// for a command that runs until it is told to stop (the transfer driver's send
// mode). Commands that end by themselves go through run_process instead.
//
// The child gets /dev/null as standard input, inherits standard error (unless
// it is read along with standard output) and the environment, and starts with SIGINT and SIGTERM at their defaults and
// unblocked. Dropping a child that still runs kills and reaps it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/runtime/fd.hpp"

extern char** environ;

namespace qf::testing {

class LineChild {
 public:
  LineChild(const std::string& program, const std::vector<std::string>& args, bool with_stderr = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A process group of its own, whose parent (this test) is in another: a
    // group of the test's own could be orphaned meanwhile (its launcher
    // exits), and the kernel then hangs up on a child the test stopped
    // (SIGHUP, then SIGCONT), killing it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  ~LineChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The first line that starts with `prefix`; nullopt when the output ended
  // or `limit` passed first.
  std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds limit) {
    return wait_for_line_where([prefix](const std::string& l) { return l.starts_with(prefix); }, limit);
  }

  // The first line that passes `wanted`; nullopt when the output ended or
  // `limit` passed first.
  std::optional<std::string> wait_for_line_where(const std::function<bool(const std::string&)>& wanted,
                                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (wanted(l)) {
          found = l;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // Sends `sig` and waits up to `limit` for the exit: the exit code, or -1
  // when the child was killed by a signal or had to be killed.
  int stop(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    rusage usage{};
    // Woken by the exit itself where the kernel offers a descriptor for the
    // process: benchmarks time a child up to its exit, which a poll every
    // 10 ms would round up.
    const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    while ((done = ::wait4(pid_, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < until) {
      if (exited.valid()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{exited.get(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count())));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status = -1;
    }
    max_rss_kib_ = usage.ru_maxrss;
    written_blocks_ = usage.ru_oublock;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    user_seconds_ = seconds(usage.ru_utime);
    system_seconds_ = seconds(usage.ru_stime);
    pid_ = -1;
    reader_.join();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The child's peak resident memory in KiB, once stop() reaped it.
  long max_rss_kib() const { return max_rss_kib_; }
  // Bytes the child wrote to storage (the page cache it dirtied), once stopped.
  std::uint64_t written_bytes() const { return static_cast<std::uint64_t>(written_blocks_) * 512; }
  // Processor time the child used, in its own code and in the kernel, once stopped.
  double user_seconds() const { return user_seconds_; }
  double system_seconds() const { return system_seconds_; }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // When the first line that starts with `prefix` (and passes `also`) was
  // read, for benchmarks that split a run into phases; nullopt when none was.
  std::optional<std::chrono::steady_clock::time_point> first_line_time(
      std::string_view prefix, const std::function<bool(const std::string&)>& also = {}) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix) && (!also || also(lines_[i]))) return arrived_[i];
    }
    return std::nullopt;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = qf::retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, nl));
          arrived_.push_back(std::chrono::steady_clock::now());
        }
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    if (!pending.empty()) {
      lines_.push_back(pending);
      arrived_.push_back(std::chrono::steady_clock::now());
    }
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> arrived_;  // one per line
  bool ended_ = false;
  long max_rss_kib_ = 0;
  long written_blocks_ = 0;
  double user_seconds_ = 0, system_seconds_ = 0;
  std::thread reader_;
};

}  // namespace qf::testing
