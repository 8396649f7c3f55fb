#pragma once
// What the relay server and its discovery service share: their log target,
// how they print a peer's address, and how they open a listener.

#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "platform/p2p/addr.hpp"

namespace qf::relay {

inline constexpr const char* kLogTarget = "quillferry_relay";

inline std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  return p2p::socket_address_text(asio::ip::udp::endpoint(ep.address(), ep.port()));
}

// Opens `acceptor` on `endpoint`, the address reusable at once after a
// restart, and starts listening.
inline std::error_code listen_on(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace qf::relay
