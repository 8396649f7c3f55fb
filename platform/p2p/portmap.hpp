#pragma once
// Port mapping on the local gateway.
//
// A `PortMapper` asks the gateway to forward a public UDP port to the
// endpoint's IPv4 socket: NAT-PMP first, then UPnP IGD. It keeps the mapping
// alive (renewed at half its lifetime), reports the external address whenever
// it appears, changes or goes, and removes the mapping when stopped.
//
// Every library call blocks, so all of it runs on a thread of the mapper's
// own; each step is bounded (a first attempt against a silent network ends
// within about three seconds) and a network where nothing answers is asked
// again after a back-off. Whatever the gateway answers is outside input and is
// checked before it is used.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

namespace qf::p2p {

struct PortMapperConfig {
  std::uint16_t local_port = 0;
  // The socket's bound address; unspecified for a wildcard bind.
  asio::ip::address_v4 local_address;
  // Lifetime asked for; a gateway may grant less, renewal follows what it granted.
  std::chrono::seconds lease = std::chrono::hours(2);
  // The wait after an attempt that found no mapping; doubles up to `retry_max`.
  std::chrono::seconds retry = std::chrono::minutes(5);
  std::chrono::seconds retry_max = std::chrono::minutes(30);
  bool natpmp = true;
  bool upnp = true;
};

// The mapping to run for an IPv4 socket bound at `bound_v4`, or nullopt when
// none may: mapping disabled, or a loopback bind (nothing outside the host can
// reach it, and nothing about it may be announced to the network).
std::optional<PortMapperConfig> port_mapping_for(bool enabled, const asio::ip::udp::endpoint& bound_v4);

// True for an address a gateway may sensibly report as its public one: a
// unicast address outside the unspecified, loopback, private, shared (CGNAT),
// link-local, documentation, benchmarking, multicast and reserved ranges. A
// gateway reporting one of those is itself behind another NAT.
bool is_public_ipv4(const asio::ip::address_v4& address);

// The default IPv4 gateway in the text of a Linux route table
// (/proc/net/route format); the route with the lowest metric wins.
std::optional<asio::ip::address_v4> default_gateway_from_routes(std::string_view table);

class PortMapper {
 public:
  // Runs on the mapper's thread with the new external address (nullopt: the
  // mapping was lost). Not called once stop() was asked.
  using Listener = std::function<void(std::optional<asio::ip::udp::endpoint>)>;

  // Starts the mapper's thread. The thread is created from the calling one and
  // shares its network namespace.
  PortMapper(PortMapperConfig config, Listener on_change);
  // Stops, then joins the thread once it removed the mapping (each step is
  // bounded). Never from the listener: the thread cannot join itself.
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // The external address while a mapping exists.
  std::optional<asio::ip::udp::endpoint> external() const;
  // Asks the thread to remove the mapping and end; returns at once.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace qf::p2p
