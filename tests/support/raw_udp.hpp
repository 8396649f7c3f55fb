#pragma once
// Plain UDP on 127.0.0.1 for tests that play a stranger or sit between two
// endpoints.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/p2p/path.hpp"

namespace qf::p2p::testing {

struct RawSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  RawSocket() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
  }
  ~RawSocket() { ::close(fd); }
  asio::ip::udp::endpoint addr() const {
    asio::ip::udp::endpoint ep;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    ::getsockname(fd, ep.data(), &len);
    return ep;
  }
  void send(std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& to) const {
    (void)::sendto(fd, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // One datagram, or nullopt when none came within `wait`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait,
                                                   asio::ip::udp::endpoint* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint src;
    socklen_t len = static_cast<socklen_t>(src.capacity());
    auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, src.data(), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    if (from != nullptr) *from = src;
    return buf;
  }
};

// Forwards between one dialler and `server` while open, keeping what the
// dialler sent (so a test can forge datagrams that carry a live connection's
// ids) and counting path probes and other packets.
struct Tap {
  RawSocket sock;
  asio::ip::udp::endpoint server;
  std::atomic<bool> open;
  std::atomic<int> probes_in{0}, probes_out{0}, packets_in{0};
  std::atomic<std::size_t> bytes_in{0};  // of the packets counted in packets_in
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> from_dialler;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Tap(asio::ip::udp::endpoint to, bool is_open = true)
      : server(to), open(is_open), thread([this] { loop(); }) {}
  ~Tap() {
    stop = true;
    thread.join();
  }
  void loop() {
    using namespace std::chrono_literals;
    std::optional<asio::ip::udp::endpoint> dialler;
    while (!stop) {
      asio::ip::udp::endpoint from;
      auto d = sock.receive(20ms, &from);
      if (!d || !open) continue;
      const bool probe = detail::classify_datagram(*d) == detail::DatagramKind::PathMessage;
      if (from == server) {
        if (!dialler) continue;
        if (probe) ++probes_out;
        sock.send(*d, *dialler);
        continue;
      }
      dialler = from;
      ++(probe ? probes_in : packets_in);
      if (!probe) bytes_in += d->size();
      {
        std::lock_guard lock(mutex);
        from_dialler.push_back(*d);
      }
      sock.send(*d, server);
    }
  }
  // The first datagram the dialler sent whose first byte matches `mask`/`value`.
  std::vector<std::uint8_t> first(std::uint8_t mask, std::uint8_t value) {
    std::lock_guard lock(mutex);
    for (const auto& d : from_dialler)
      if (!d.empty() && (d[0] & mask) == value) return d;
    return {};
  }
};

}  // namespace qf::p2p::testing
