#pragma once
// Presence loops on loopback addresses that broadcast to one another, each
// standing for a copy on another host.

#include <chrono>
#include <cstdint>
#include <string>

#include "src/network/presence_service.hpp"

namespace qf::testing {

// A presence loop bound to `ip` that broadcasts to `to`, everything on
// `port`, announcing `id` and the local endpoint port `endpoint`.
inline quillferry_lib::network::PresenceOptions loopback_presence(
    const std::string& ip, const std::string& to, std::uint16_t port, std::string id, std::uint16_t endpoint,
    std::chrono::milliseconds interval = quillferry_lib::network::PresenceNetwork{}.interval) {
  quillferry_lib::network::PresenceOptions o;
  o.network.interval = interval;
  o.network.bind_ip = ip;
  o.network.listen_port = port;
  o.network.broadcast_ip = to;
  o.network.broadcast_port = port;
  o.network.answer_port = port;
  o.peer_id = [id] { return id; };
  o.endpoint_port = [endpoint] { return endpoint; };
  return o;
}

}  // namespace qf::testing
