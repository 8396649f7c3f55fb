// Forged presence on loopback: how often a real copy stays listed while a
// host floods the listener with announcements from addresses it does not own.
//
// The listener's presence loop runs on 127.0.0.1, the real copy's on
// 127.0.0.2 with its local endpoint there. The flood comes from sockets bound
// to 300 other addresses 127.2.x.y (nothing answers TCP there: as for a host
// that forges its source address) announcing invented ids under the real
// copy's name and port, and from sockets bound to the real copy's own address
// announcing its id with another name, another port, or as leaving. The
// listener's table is scanned every 100 ms, as the Nearby page reads it.
//
// Usage: presence_flood [SECONDS [FORGED_ADDRESSES]]   (defaults 30, 300)
// Prints the share of scans that list the real copy as it is.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "src/network/local_endpoint.hpp"
#include "src/network/presence_service.hpp"
#include "tests/support/presence_loopback.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillferry_lib::network;

class NoPage : public qf::shell::ApplicationHandle {
 public:
  qf::Result<void> emit(std::string_view, const nlohmann::json&) override { return {}; }
};

int udp_from(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int forged = argc > 2 ? std::atoi(argv[2]) : 300;
  // A presence port of this run's own: the system picks a free one.
  const int reserve = udp_from("127.0.0.9");
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(reserve, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t port = ntohs(sa.sin_port);
  ::close(reserve);

  LocalEndpointOptions eo;
  eo.bind_ip = "127.0.0.2";
  auto endpoint = LocalEndpoint::start(eo, std::make_shared<NoPage>());
  if (!endpoint.ok()) {
    std::fprintf(stderr, "endpoint: %s\n", endpoint.error().message().c_str());
    return 1;
  }
  const std::uint16_t real_port = (*endpoint)->port();
  PresenceService listener(qf::testing::loopback_presence("127.0.0.1", "127.0.0.9", port, "peer-listener", 0));
  PresenceService real(qf::testing::loopback_presence("127.0.0.2", "127.0.0.1", port, "peer-real", real_port));
  listener.announce("Listener");
  real.announce("Real Desk");
  const auto listed = [&] {
    for (const auto& p : listener.scan()) {
      if (p["id"] == "peer-real" && p["name"] == "Real Desk" && p["ip"] == "127.0.0.2" && p["port"] == real_port) {
        return true;
      }
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!listed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  if (!listed()) {
    std::fprintf(stderr, "the real copy was never listed\n");
    return 1;
  }

  std::atomic<bool> flooding{true};
  std::atomic<long> datagrams{0};
  std::thread flood([&] {
    std::vector<int> fds;
    for (int i = 0; i < forged; ++i) fds.push_back(udp_from("127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)));
    const int as_real = udp_from("127.0.0.2");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const auto send = [&](int fd, const Announcement& a) {
      const auto text = serialize_announcement(a);
      if (fd >= 0 && text.ok() &&
          ::sendto(fd, text->data(), text->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
        ++datagrams;
      }
    };
    for (long round = 0; flooding; ++round) {
      for (int i = 0; i < forged; ++i) {
        send(fds[static_cast<std::size_t>(i)],
             {"peer-fake-" + std::to_string(round) + "-" + std::to_string(i), "Real Desk", kPresenceOs, real_port});
      }
      send(as_real, {"peer-real", "Evil Desk", kPresenceOs, real_port});
      send(as_real, {"peer-real", "Real Desk", kPresenceOs, static_cast<std::uint16_t>(real_port + 1)});
      send(as_real, {"peer-real", "Offline", kPresenceOs, 0});
      send(as_real, {"peer-imposter-" + std::to_string(round), "Real Desk", kPresenceOs, real_port});
      std::this_thread::sleep_for(50ms);
    }
    for (int fd : fds) ::close(fd);
    ::close(as_real);
  });

  long scans = 0, seen = 0, fakes_max = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const auto peers = listener.scan();
    ++scans;
    if (listed()) ++seen;
    fakes_max = std::max(fakes_max, static_cast<long>(peers.size()) - 1);
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  flood.join();
  std::printf("forged presence: %d forged addresses plus forged datagrams from the real copy's address, %ld datagrams "
              "in %d s; the real copy listed as it is in %ld of %ld scans (%.1f %%); at most %ld other entries listed\n",
              forged, datagrams.load(), seconds, seen, scans, 100.0 * static_cast<double>(seen) / static_cast<double>(scans),
              fakes_max);
  return 0;
}
