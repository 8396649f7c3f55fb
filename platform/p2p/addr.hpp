#pragma once
// How to reach an endpoint: its id, the relay servers it is connected to and
// the socket addresses it can be reached at directly.

#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/p2p/keys.hpp"

namespace qf::p2p {

struct EndpointAddr {
  EndpointId id;
  // Relay server URLs, most preferred first.
  std::vector<std::string> relay_urls;
  std::vector<asio::ip::udp::endpoint> direct_addresses;

  // "EndpointAddr { id: <hex>, relay_urls: [..], direct_addresses: [..] }",
  // IPv6 addresses in brackets. For logs and diagnostics only.
  std::string debug_text() const;

  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// "1.2.3.4:5" or "[::1]:5".
std::string socket_address_text(const asio::ip::udp::endpoint& endpoint);

}  // namespace qf::p2p
