#pragma once
// Loopback ports where nobody answers, held for as long as the object lives.
// A port read from a socket that is then closed is free again at once: a test
// running in parallel may be given it and answer there. These stay taken
// instead: a UDP socket that never reads (what is sent there meets silence)
// and a TCP socket that is bound but never listens (connections to it are
// refused).

#include <cstdint>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace qf::testing {

struct DeadPorts {
  asio::io_context io;
  asio::ip::udp::socket udp{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::ip::tcp::socket tcp{io};

  DeadPorts() {
    tcp.open(asio::ip::tcp::v4());
    tcp.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  asio::ip::udp::endpoint udp_endpoint() const { return udp.local_endpoint(); }
  asio::ip::tcp::endpoint tcp_endpoint() const { return tcp.local_endpoint(); }
  // An http URL on the refusing TCP port.
  std::string tcp_url() const { return "http://127.0.0.1:" + std::to_string(tcp_endpoint().port()); }
};

}  // namespace qf::testing
