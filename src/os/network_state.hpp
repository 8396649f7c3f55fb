#pragma once
// What the system knows of the network: whether it can reach beyond this
// machine. On Linux through GIO's network monitor (netlink routes, or the
// network manager where one runs).

#include <nlohmann/json.hpp>

#include "platform/shell/app_handle.hpp"

namespace quillferry_lib::os {

// The event that carries every change of the state to every window.
inline constexpr const char* NETWORK_STATE_EVENT = "quill:network-state";

// {"online": bool}: true only when the system reports a route beyond this
// machine and full connectivity (a captive portal or a local-only network is
// not online). GTK thread only.
nlohmann::json network_state();

// From now on every change of the state is sent to every window as
// NETWORK_STATE_EVENT with network_state()'s value. GTK thread only; once.
void watch_network_state(const qf::shell::ApplicationHandlePtr& app);

}  // namespace quillferry_lib::os
