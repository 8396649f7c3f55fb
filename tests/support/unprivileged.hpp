#pragma once
// Runs a step of a test in a child process that cannot bypass file
// permissions (as user "nobody" when the tests run as root), so a folder with
// mode 0700 owned by the test is really unreadable there. Answers what the
// step answered.
//
// The child is a fresh start of the test program itself, not a fork: a test
// program has threads by then (the runtime's, other tests' leftovers), and a
// forked child inherits their locks in whatever state they were, so a step
// that uses the runtime or the log could wait forever. The fresh child runs
// no test: its only job is the step named when it was started.
//
//   QF_UNPRIVILEGED_STEP(list_locked, [](const std::string& folder) { ...; return text; });
//   ...
//   const std::string out = qf::testing::run_unprivileged_step("list_locked", folder);
//
// The step sees the parent's environment as it is at the call (TMPDIR set by
// the test included), not its memory: everything it needs comes in `arg`.

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qf::testing {

using UnprivilegedStep = std::function<std::string(const std::string& arg)>;

namespace unprivileged_detail {

inline constexpr const char* kStepVar = "QF_UNPRIVILEGED_STEP";
inline constexpr const char* kArgVar = "QF_UNPRIVILEGED_ARG";
inline constexpr const char* kFdVar = "QF_UNPRIVILEGED_FD";
inline constexpr std::uint32_t kNobody = 65534;

inline std::map<std::string, UnprivilegedStep>& steps() {
  static std::map<std::string, UnprivilegedStep> all;
  return all;
}

inline bool write_all(int fd, std::string_view out) {
  while (!out.empty()) {
    const auto n = ::write(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// In the child, the test program's start-up runs the step instead of the
// tests (the environment is set up before any test), then ends the process.
class StepRunner : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv(kStepVar);
    if (!name) return;
    const char* arg = std::getenv(kArgVar);
    const char* fd_text = std::getenv(kFdVar);
    auto it = steps().find(name);
    if (!arg || !fd_text || it == steps().end()) std::_Exit(4);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      std::_Exit(2);
    }
    const std::string out = it->second(arg);
    std::_Exit(write_all(std::atoi(fd_text), out) ? 0 : 3);
  }
};

}  // namespace unprivileged_detail

inline bool register_unprivileged_step(const std::string& name, UnprivilegedStep step) {
  static const bool runner_added =
      (::testing::AddGlobalTestEnvironment(new unprivileged_detail::StepRunner), true);
  (void)runner_added;
  return unprivileged_detail::steps().emplace(name, std::move(step)).second;
}

// Answers "<child failed>" when the child could not start, drop its
// privileges, or finish the step.
inline std::string run_unprivileged_step(const std::string& name, const std::string& arg) {
  using namespace unprivileged_detail;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "<pipe failed>";
  // The child's end, at a number of its own (a dup2 onto the same number
  // would leave it closing on exec).
  const int child_fd = fds[1] == 3 ? 4 : 3;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with(std::string(kStepVar) + "=") || v.starts_with(std::string(kArgVar) + "=") ||
        v.starts_with(std::string(kFdVar) + "=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back(std::string(kStepVar) + "=" + name);
  env.push_back(std::string(kArgVar) + "=" + arg);
  env.push_back(std::string(kFdVar) + "=" + std::to_string(child_fd));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::vector<char*> argv{program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], child_fd);
  // The child's own test-program chatter stays out of this test's output;
  // its standard error (sanitizer reports) does not.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return "<child failed>";
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

}  // namespace qf::testing

// Registers a step under `name` (an identifier) for run_unprivileged_step.
#define QF_UNPRIVILEGED_STEP(name, ...) \
  [[maybe_unused]] static const bool qf_unprivileged_step_##name = \
      ::qf::testing::register_unprivileged_step(#name, __VA_ARGS__)
