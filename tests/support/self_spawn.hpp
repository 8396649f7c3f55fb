#pragma once
// Starts a fresh copy of the test program for a step of a test that must run
// in another process. A fresh start, not a fork: a test program has threads
// by then (the runtime's, a store's, other tests' leftovers), and a forked
// child inherits their locks in whatever state they were, so a step that
// allocates, logs or uses the runtime could wait forever.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qf::testing {

// The child's environment is this process's, less the variables whose names
// start with `prefix`, plus `vars` ("NAME=value") and `fd_var`, which names
// the number at which the child finds `fd`. Its standard output goes to
// /dev/null (its standard error, with any sanitizer report, does not).
// Answers the child's pid, or -1 when it did not start.
inline pid_t spawn_test_program(std::string_view prefix, std::vector<std::string> vars, const std::string& fd_var,
                                int fd) {
  // A number of the child's own: a dup2 onto the same number would leave it closing on exec.
  const int child_fd = fd == 3 ? 4 : 3;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with(prefix)) env.emplace_back(v);
  }
  for (auto& v : vars) env.push_back(std::move(v));
  env.push_back(fd_var + "=" + std::to_string(child_fd));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::vector<char*> argv{program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, child_fd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace qf::testing
