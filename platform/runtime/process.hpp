#pragma once
// A small blocking runner for child processes.
//
// The program is started directly with an argument vector, never through a
// shell, so names that come from outside (file names, user input) are passed
// to the child verbatim. The child gets /dev/null as standard input, only the
// three standard descriptors (everything else the parent holds is closed in
// the child), default signal dispositions and a process group of its own, so
// a time-out can kill whatever it started as well. The child is always reaped
// before the call returns.
//
// Blocking: call it from the pool for blocking work, not from an async worker.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/result.hpp"

namespace qf::runtime {

struct ProcessOptions {
  // Captured streams are collected into ProcessOutput; the others go to /dev/null.
  bool capture_stdout = false;
  bool capture_stderr = false;
  // At most this many bytes are kept of a captured stream; the rest is read
  // and dropped (so the child never blocks on a full pipe) and the stream is
  // marked truncated.
  std::size_t max_stdout_bytes = 16 * 1024 * 1024;
  std::size_t max_stderr_bytes = 1024 * 1024;
  // Counted from the start until the child has exited and both captured
  // streams have ended. When it passes, the child's process group is killed.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessOutput {
  bool timed_out = false;
  // Set when the child exited on its own (not when it was killed by a signal).
  std::optional<int> exit_code;
  // The signal that ended the child, 0 when it exited.
  int term_signal = 0;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool success() const { return !timed_out && exit_code == 0; }
};

struct ProcessError {
  enum class Kind {
    NotFound,     // the executable does not exist (or is not on PATH)
    StartFailed,  // it exists but could not be started (permissions, format, limits)
    WaitFailed,   // started, but watching it failed; it was killed and reaped
  };
  Kind kind = Kind::StartFailed;
  int os_error = 0;       // errno of the failing call
  std::string message;    // the system's description of os_error
};

// Runs `program` with `args` (not including argv[0], which is `program`
// itself). A program name without "/" is looked up in PATH; with a "/" it is
// used as a path as it stands.
Result<ProcessOutput, ProcessError> run_process(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options = {});

}  // namespace qf::runtime
