#pragma once
// Runs a function in a child process that cannot bypass file permissions
// (as user "nobody" when the tests run as root), so a folder with mode 0700
// owned by the test is really unreadable there. Answers what the function
// answered.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qf::testing {

inline std::string run_unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const std::string out = fn();
    std::size_t done = 0;
    while (done < out.size()) {
      const auto n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

}  // namespace qf::testing
