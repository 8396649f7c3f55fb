/*
 * Runs real programs, mostly sh, through run_process and checks what it reports about them.
 * Results have two layers: ok() says whether a child was started at all, and success() how it
 * ended, so a nonzero exit, a signal or a timeout is still an ok() result. Tests start from
 * capture_both() and tighten the bounds or the timeout where needed. Those that need files use
 * scratch_dir() and remove it at the end.
 */
#include "platform/runtime/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using qf::runtime::ProcessError;
using qf::runtime::ProcessOptions;
using qf::runtime::run_process;

namespace {

ProcessOptions capture_both() {
  ProcessOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  return o;
}

// The pid in the name keeps test processes running side by side apart. Tests within one process
// share the directory, so each must remove it when done.
std::filesystem::path scratch_dir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("qf-process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

TEST(Process, ArgumentsReachTheChildVerbatim) {
  // Nothing here may be expanded, split or executed by a shell.
  const auto dir = scratch_dir();
  const auto marker = dir / "marker";
  const std::vector<std::string> args = {"a b", "$(touch " + marker.string() + ")", "*", "'\"", "",
                                         "-n", "semi;colon"};
  auto r = run_process("printf", [&] {
    // printf repeats its format until the arguments run out, so each argument becomes one
    // bracketed line. An empty argument shows as "[]", which makes a dropped one visible.
    std::vector<std::string> v = {"[%s]\\n"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }(), capture_both());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->success());
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(r->stdout_data, expected);
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(Process, ExitStatusSignalsAndStderr) {
  auto failed = run_process("sh", {"-c", "echo oops >&2; echo out; exit 3"}, capture_both());
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(failed->stdout_data, "out\n");
  EXPECT_EQ(failed->stderr_data, "oops\n");

  // $$ is the shell's own pid: it dies by the signal and so has no exit code.
  auto killed = run_process("sh", {"-c", "kill -TERM $$"}, capture_both());
  ASSERT_TRUE(killed.ok());
  EXPECT_FALSE(killed->success());
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->term_signal, SIGTERM);

  // Streams that are not captured are simply not collected.
  auto quiet = run_process("sh", {"-c", "echo hidden; echo hidden >&2"});
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->success());
  EXPECT_TRUE(quiet->stdout_data.empty());
  EXPECT_TRUE(quiet->stderr_data.empty());
}

TEST(Process, MissingAndUnstartableExecutables) {
  struct Case {
    std::string program;
    ProcessError::Kind kind;
  };
  const auto dir = scratch_dir();
  const auto not_executable = dir / "plain.txt";
  std::ofstream(not_executable) << "not a program\n";
  // Paths are not trimmed: plain.txt with spaces around it is NotFound although the file exists. A
  // file without execute permission and a directory do exist, but cannot be run, hence
  // StartFailed.
  const Case cases[] = {
      {"qf-no-such-program-anywhere", ProcessError::Kind::NotFound},
      {(dir / "missing" / "ffmpeg").string(), ProcessError::Kind::NotFound},
      {"  " + (dir / "plain.txt").string() + "  ", ProcessError::Kind::NotFound},
      {not_executable.string(), ProcessError::Kind::StartFailed},
      {dir.string(), ProcessError::Kind::StartFailed},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.program, {}, capture_both());
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().kind, c.kind) << c.program << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
  std::filesystem::remove_all(dir);
}

TEST(Process, OutputIsBoundedButFullyDrained) {
  ProcessOptions o = capture_both();
  o.max_stdout_bytes = 1000;
  o.max_stderr_bytes = 10;
  // 1 MiB on stdout: far beyond a pipe's buffer, so the child would block
  // forever if the runner stopped reading at the bound.
  auto r = run_process("sh", {"-c", "head -c 1048576 /dev/zero; echo 0123456789abc >&2"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_data, std::string(1000, '\0'));
  EXPECT_TRUE(r->stdout_truncated);
  // The child writes 14 bytes here, 13 characters and a newline; the first 10 are kept.
  EXPECT_EQ(r->stderr_data, "0123456789");
  EXPECT_TRUE(r->stderr_truncated);
}

TEST(Process, TimeOutKillsTheChildAndWhatItStarted) {
  ProcessOptions o = capture_both();
  o.timeout = std::chrono::milliseconds(300);
  // The shell's own child keeps the output pipe open; the runner must not
  // wait for it after giving up.
  auto r = run_process("sh", {"-c", "echo started; sleep 60 & wait"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->stdout_data, "started\n");

  // A child that exits but leaves a grandchild holding its output open.
  auto orphan = run_process("sh", {"-c", "sleep 60 & exit 0"}, o);
  ASSERT_TRUE(orphan.ok());
  // The shell exits with 0 at once, but sleep inherited its output, so end of file does not come
  // within the 300 ms.
  EXPECT_TRUE(orphan->timed_out);
  EXPECT_FALSE(orphan->success());
}

TEST(Process, ChildGetsOnlyTheStandardDescriptors) {
  // A descriptor the parent left inheritable must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // With 0 to 2 in use the new descriptor is 3 or higher, so it would show as an extra line in the
  // child's listing.
  ASSERT_GE(leaked, 3);
  auto r = run_process("sh", {"-c", "ls /proc/$$/fd; read line; echo \"stdin=[$line]\""},
                       capture_both());
  ::close(leaked);
  ASSERT_TRUE(r.ok());
  // The listing is of the shell's descriptors, not those of ls. An empty stdin makes read return
  // with nothing instead of waiting.
  EXPECT_EQ(r->stdout_data, "0\n1\n2\nstdin=[]\n");
}
