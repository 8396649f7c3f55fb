/*
 * Starts a child with posix_spawn and collects its output in one loop on the calling thread.
 * run_process prepares pipes, file actions and attributes, spawns, drops its own write ends, then
 * polls the read ends and a pidfd until the child is reaped and the captured streams have ended.
 * drain moves pipe data into ProcessOutput, and record_status turns the wait status into an exit
 * code or a signal. A time-out and a failed poll both leave the loop through kill_and_reap.
 */
#include "platform/runtime/process.hpp"

#include "platform/runtime/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace qf::runtime {
namespace {

using Clock = std::chrono::steady_clock;

ProcessError make_error(ProcessError::Kind kind, int err) {
  return ProcessError{kind, err, std::strerror(err)};
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Returns 0 or the errno. Close-on-exec keeps the ends out of children spawned meanwhile by other
// threads; the copies dup2 makes on 1 and 2 do not inherit it.
int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read_end = UniqueFd(fds[0]);
  p.write_end = UniqueFd(fds[1]);
  return 0;
}

// Owns the spawn attributes and file actions so every exit path frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A captured stream being drained.
struct Stream {
  UniqueFd fd;
  std::string* data = nullptr;
  bool* truncated = nullptr;
  std::size_t limit = 0;
};

// Reads what is available; false once the stream has ended (or failed).
bool drain(Stream& s) {
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(s.fd.get(), buf.data(), buf.size()); });
    if (n > 0) {
      // With a limit of 100, 90 bytes held and 30 read, room is 10: ten bytes are kept, twenty
      // dropped, and the stream is marked truncated.
      const std::size_t room = s.limit > s.data->size() ? s.limit - s.data->size() : 0;
      const std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
      s.data->append(buf.data(), keep);
      if (keep < static_cast<std::size_t>(n)) *s.truncated = true;
      // A short read goes back to poll, which reports later data or the end; a full buffer may
      // have left more behind, so it reads again.
      if (static_cast<std::size_t>(n) < buf.size()) return true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of stream or a read error: stop watching it
  }
}

void record_status(int status, ProcessOutput& out) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.term_signal = WTERMSIG(status);
  }
}

// Blocks until `pid` is reaped, whatever signals arrive meanwhile.
void reap(pid_t pid, ProcessOutput& out) {
  int status = 0;
  if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) == pid) record_status(status, out);
}

}  // namespace

Result<ProcessOutput, ProcessError> run_process(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options) {
  ProcessOutput out;
  SpawnSetup setup;

  Pipe out_pipe, err_pipe;
  if (options.capture_stdout) {
    if (int e = make_pipe(out_pipe)) return make_error(ProcessError::Kind::StartFailed, e);
  }
  if (options.capture_stderr) {
    if (int e = make_pipe(err_pipe)) return make_error(ProcessError::Kind::StartFailed, e);
  }

  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write_end.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors without close-on-exec that other parts of the process opened
  // must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The signal mask and ignored signals would otherwise survive exec. These setters take effect
  // only through the matching flags below.
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // Group 0 makes the child leader of a new group whose id is its own pid, which is what
  // kill(-pid) relies on.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool has_slash = program.find('/') != std::string::npos;
  const int rc =
      has_slash ? ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                : ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // posix_spawn returns the error number itself, so rc is used and not errno. ENOTDIR with a slash
  // means a parent in the path is a file, as in "/etc/passwd/x".
  if (rc != 0) {
    const auto kind = (rc == ENOENT || (rc == ENOTDIR && has_slash)) ? ProcessError::Kind::NotFound
                                                                      : ProcessError::Kind::StartFailed;
    return make_error(kind, rc);
  }
  const auto started = Clock::now();

  // Only the child holds the write ends now; their end of file tells us the
  // streams are finished.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  std::array<Stream, 2> streams{
      Stream{std::move(out_pipe.read_end), &out.stdout_data, &out.stdout_truncated, options.max_stdout_bytes},
      Stream{std::move(err_pipe.read_end), &out.stderr_data, &out.stderr_truncated, options.max_stderr_bytes}};
  for (auto& s : streams) {
    // drain reads until the pipe is empty, so a blocking descriptor could hold it there past the
    // time-out.
    if (s.fd) ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
  }

  // A pidfd lets one poll() wait for output and exit together. Without one
  // (old kernels) exits are noticed by a short periodic check.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool reaped = false;

  auto try_reap = [&] {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      record_status(status, out);
      reaped = true;
    }
  };

  auto kill_and_reap = [&] {
    if (!reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(pid, out);
      reaped = true;
    } else {
      // The child is gone but something it started may still hold the pipes.
      ::kill(-pid, SIGKILL);
    }
  };

  for (;;) {
    // Exit and end of streams come in either order: a grandchild can hold a pipe open after the
    // child has been reaped, so both are required.
    if (!reaped) try_reap();
    const bool streams_open = streams[0].fd || streams[1].fd;
    if (reaped && !streams_open) break;

    int wait_ms = -1;
    if (options.timeout) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (elapsed >= *options.timeout) {
        // Output collected so far stays in the result, but what is still in the pipes is not read.
        // An exit code may be set too, if the child had already exited.
        out.timed_out = true;
        kill_and_reap();
        break;
      }
      // At 999.6 ms of 1000, elapsed truncates to 999 and the wait is 1000 - 999 + 1 = 2 ms,
      // ending past the limit. The cap keeps long time-outs within int; the loop then waits again.
      wait_ms = static_cast<int>(std::min<long long>((*options.timeout - elapsed).count() + 1, 1 << 30));
    }
    // Without a pidfd, -1 and 500 become 10 while 5 stays 5.
    if (!pidfd && !reaped) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);

    std::array<pollfd, 3> fds{};
    std::array<int, 3> which{};  // index into streams, or -1 for the pidfd
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd) {
        fds[n] = pollfd{streams[i].fd.get(), POLLIN, 0};
        // Ended streams take no slot: with only stderr and the pidfd left, which starts with 1, -1
        // and n is 2.
        which[n++] = i;
      }
    }
    // A pidfd stays readable after the exit, so polling it once the child is reaped would spin.
    if (pidfd && !reaped) {
      fds[n] = pollfd{pidfd.get(), POLLIN, 0};
      which[n++] = -1;
    }
    const int pr = ::poll(fds.data(), n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill_and_reap();
      return make_error(ProcessError::Kind::WaitFailed, e);
    }
    for (nfds_t k = 0; k < n; ++k) {
      // Any event counts, since a closed pipe may report POLLHUP without POLLIN. The pidfd needs
      // no handling here; try_reap runs at the top of the loop.
      if (fds[k].revents == 0 || which[k] < 0) continue;
      auto& s = streams[static_cast<std::size_t>(which[k])];
      if (!drain(s)) s.fd.reset();
    }
  }
  return out;
}

}  // namespace qf::runtime
