#pragma once
// Runs a step of a test in a child process that cannot bypass file
// permissions (as user "nobody" when the tests run as root), so a folder with
// mode 0700 owned by the test is really unreadable there. Answers what the
// step answered.
//
// The child is a fresh start of the test program itself (self_spawn.hpp says
// why not a fork). It runs no test: its only job is the step named when it
// was started.
//
//   QF_UNPRIVILEGED_STEP(list_locked, [](const std::string& folder) { ...; return text; });
//   ...
//   const std::string out = qf::testing::run_unprivileged_step("list_locked", folder);
//
// The step sees the parent's environment as it is at the call (TMPDIR set by
// the test included), not its memory: everything it needs comes in `arg`.

#include <fcntl.h>
#include <grp.h>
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

#include "self_spawn.hpp"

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
  const pid_t pid = spawn_test_program("QF_UNPRIVILEGED_",
                                       {std::string(kStepVar) + "=" + name, std::string(kArgVar) + "=" + arg},
                                       kFdVar, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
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
