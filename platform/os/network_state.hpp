#pragma once
// What the system knows of the network: whether it reaches beyond this
// machine (GIO's network monitor: netlink routes, or the network manager
// where one runs), and whether any local network is up at all (the
// interfaces), which is all that devices nearby need.

#include <sys/socket.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/app_handle.hpp"

namespace qf::os {

// The event that carries every change of the state to every window.
inline constexpr const char* NETWORK_STATE_EVENT = "quill:network-state";

// One address of an interface, as the system lists it.
struct InterfaceAddress {
  unsigned flags = 0;   // IFF_*
  int family = AF_UNSPEC;  // of the address; AF_UNSPEC when it has none
};

// Whether one of the addresses is an IP address of an interface that is up,
// running and not the loopback.
bool any_local_network(const std::vector<InterfaceAddress>& addresses);

// {"online": bool, "local": bool}. "online": the system reports a route
// beyond this machine and full connectivity (a captive portal or a
// local-only network is not online). "local": any_local_network over this
// machine's interfaces. GTK thread only.
nlohmann::json network_state();

// From now on every change of the state is sent to every window as
// NETWORK_STATE_EVENT with network_state()'s value. GTK thread only; once.
void watch_network_state(const qf::shell::ApplicationHandlePtr& app);

}  // namespace qf::os
