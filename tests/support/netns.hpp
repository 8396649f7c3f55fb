#pragma once
// Network namespaces of a test's own: the `ip` tool, and running code inside one.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/process.hpp"

namespace qf::p2p::testing {

// Runs `ip` (or, with another `tool`, that) with `args`; true when it exited with 0.
inline bool ip(const std::vector<std::string>& args, const std::string& tool = "ip") {
  using namespace std::chrono_literals;
  qf::runtime::ProcessOptions o;
  o.timeout = 10s;
  o.capture_stderr = true;
  auto r = qf::runtime::run_process(tool, args, o);
  return r.ok() && r->exit_code == 0;
}

// Runs `fn` on a fresh thread inside namespace `ns`; threads it starts stay there.
template <class F>
auto in_netns(const std::string& ns, F fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  std::string failure;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter " + ns + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    out.emplace(fn());
  });
  t.join();
  if (!out) throw std::runtime_error(failure);
  return std::move(*out);
}

}  // namespace qf::p2p::testing
