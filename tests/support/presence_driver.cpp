// A copy's device network without its windows, for tests between processes:
//
//   presence_driver [--netns NAME] --name DEVICE
//
// Enters the network namespace NAME (under /run/netns) first when given,
// starts the local endpoint and presence on the real addresses (0.0.0.0,
// 255.255.255.255:54321), and prints
//   port N           the local endpoint's port
//   event NAME JSON  each event the endpoint emits
//   id ID            this copy's presence id
//   peers JSON       the answer of a scan, each time it changes
// SIGUSR1 moves the wall clock of the peer table 31 s ahead; SIGTERM stops
// presence (sending the Offline announcement) and exits 0.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "src/network/local_server.hpp"
#include "src/network/presence_service.hpp"
#include "platform/shell/app_handle.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_skews = 0;

void on_term(int) { g_stop = 1; }
void on_skew(int) { g_skews = g_skews + 1; }

class PrintingHandle : public qf::shell::ApplicationHandle {
 public:
  qf::Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    std::printf("event %.*s %s\n", static_cast<int>(event.size()), event.data(), payload.dump().c_str());
    std::fflush(stdout);
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quillferry_lib::network;
  std::string netns, name;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--netns") netns = argv[i + 1];
    if (flag == "--name") name = argv[i + 1];
  }
  if (!netns.empty()) {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter %s: %s\n", netns.c_str(), std::strerror(errno));
      return 2;
    }
    ::close(fd);
  }
  struct sigaction sa {};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_skew;
  ::sigaction(SIGUSR1, &sa, nullptr);

  auto port = start_local_server(std::make_shared<PrintingHandle>());
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    return 2;
  }
  // Later calls start nothing and answer the same port.
  auto again = start_local_server(std::make_shared<PrintingHandle>());
  if (!again || *again != *port || local_server_port() != *port) return 3;
  std::printf("port %u\n", static_cast<unsigned>(*port));

  std::printf("id %s\n", local_peer_id().c_str());
  std::fflush(stdout);

  PresenceOptions options;
  options.clock = [] () -> std::optional<std::uint64_t> {
    auto now = system_unix_seconds();
    if (now) *now += static_cast<std::uint64_t>(g_skews) * 31;
    return now;
  };
  PresenceService presence(options);
  presence.announce(name);

  std::string last;
  while (!g_stop) {
    const std::string now = presence.scan().dump();
    if (now != last) {
      std::printf("peers %s\n", now.c_str());
      std::fflush(stdout);
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  presence.stop();
  presence.wait_until_idle();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
