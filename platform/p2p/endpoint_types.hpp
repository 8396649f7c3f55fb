#pragma once
// The values an endpoint is made from and that its inside and its handles
// share: the configuration, and the names of the handle types and of the
// inside (their definitions are in endpoint.hpp and endpoint_core.hpp).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/p2p/addr.hpp"
#include "platform/p2p/discovery.hpp"
#include "platform/p2p/keys.hpp"
#include "platform/p2p/relay_map.hpp"
#include "platform/runtime/result.hpp"

namespace qf::p2p {

namespace detail {
class EndpointCore;
struct Anchor;
struct ConnState;
struct StreamRef;
}  // namespace detail

class SendStream;
class RecvStream;
struct BiStream;
class Connection;
class Endpoint;

struct EndpointConfig {
  EndpointSecretKey secret_key = EndpointSecretKey::generate();
  // Protocols accepted from diallers. Empty: the endpoint accepts no connection.
  std::vector<std::string> alpns;
  // The relays the endpoint may keep as its home relay (the first of them to
  // answer; it reconnects with back-off when the relay is lost). Unless
  // disabled, the endpoint also connects on demand to the relays of the peers
  // it talks to.
  RelayMode relay_mode;
  // Without them each socket binds the wildcard address on an ephemeral port.
  std::optional<asio::ip::udp::endpoint> bind_v4;
  std::optional<asio::ip::udp::endpoint> bind_v6;
  // Asks the gateway (NAT-PMP, UPnP IGD) to forward a public port to the IPv4
  // socket; the mapped address joins the direct addresses. Never for a
  // loopback bind.
  bool port_mapping = true;
  // Publishing the endpoint's own address, and looking up peers that are
  // dialled by their id alone (no relay URL, no direct address): the
  // platform's default, from the environment, unless set.
  DiscoveryConfig discovery = default_discovery();
  // For tests and benchmarks: datagrams to peers' UDP addresses for which this
  // answers true are dropped, as a network that lost them would. Relays are
  // not affected. Called on the endpoint's thread.
  std::function<bool(const asio::ip::udp::endpoint&)> drop_udp_to;
};

}  // namespace qf::p2p
