#pragma once
// A display for tests that open windows: the one in DISPLAY, else an Xvfb of
// the test's own (stopped when the process ends). No session bus is used, so
// nothing outlives the test.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qf::testing {

inline bool ensure_display() {
  // Never reach or start a session bus from a test.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillferry-test-bus", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  static int started = -1;
  if (started >= 0) return started == 1;
  const char* current = std::getenv("DISPLAY");
  if (current != nullptr && *current != '\0') {
    started = 1;
    return true;
  }
  int fds[2];
  if (::pipe(fds) != 0) return (started = 0) == 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (pid < 0 || number.empty()) return (started = 0) == 1;
  static pid_t server = pid;
  std::atexit([] { ::kill(server, SIGTERM); ::waitpid(server, nullptr, 0); });
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  started = 1;
  return true;
}

}  // namespace qf::testing
