#pragma once
// What the relay server and its discovery service share: their log target
// and how they print a peer's address.

#include <string>

#include <asio/ip/tcp.hpp>

#include "platform/p2p/addr.hpp"

namespace qf::relay {

inline constexpr const char* kLogTarget = "quillferry_relay";

inline std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  return p2p::socket_address_text(asio::ip::udp::endpoint(ep.address(), ep.port()));
}

}  // namespace qf::relay
