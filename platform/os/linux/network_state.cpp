/*
 * Reports whether the machine is online and has a local network, once on request and then on each
 * change. state_of builds the JSON value for both paths: network_state returns it, and send emits
 * it as an event when one of the two monitor signals fires. The signal handlers share one
 * heap-held weak pointer to the application, so they don't keep it alive.
 */
#include "platform/os/network_state.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <gio/gio.h>

#include <memory>

namespace qf::os {
namespace {

bool online(GNetworkMonitor* monitor) {
  return g_network_monitor_get_network_available(monitor) != FALSE &&
         g_network_monitor_get_connectivity(monitor) == G_NETWORK_CONNECTIVITY_FULL;
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address stay in the list as AF_UNSPEC, which any_local_network never
    // counts.
    out.push_back({entry->ifa_flags, entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_UNSPEC});
  }
  ::freeifaddrs(list);
  return out;
}

nlohmann::json state_of(GNetworkMonitor* monitor) {
  return {{"online", online(monitor)}, {"local", any_local_network(interface_addresses())}};
}

void send(GNetworkMonitor* monitor, gpointer data) {
  auto* app = static_cast<std::weak_ptr<qf::shell::ApplicationHandle>*>(data);
  // Once the application is gone the lock fails and the change is dropped.
  if (auto handle = app->lock()) (void)handle->emit(NETWORK_STATE_EVENT, state_of(monitor));
}

void changed_cb(GNetworkMonitor* monitor, gboolean, gpointer data) { send(monitor, data); }

void connectivity_cb(GObject* monitor, GParamSpec*, gpointer data) { send(G_NETWORK_MONITOR(monitor), data); }

}  // namespace

bool any_local_network(const std::vector<InterfaceAddress>& addresses) {
  constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
  for (const InterfaceAddress& address : addresses) {
    // Both bits must be set: an interface with IFF_UP but not IFF_RUNNING, such as one with its
    // cable unplugged, is skipped.
    if ((address.flags & kUp) != kUp || (address.flags & IFF_LOOPBACK) != 0) continue;
    if (address.family == AF_INET || address.family == AF_INET6) return true;
  }
  return false;
}

nlohmann::json network_state() { return state_of(g_network_monitor_get_default()); }

void watch_network_state(const qf::shell::ApplicationHandlePtr& app) {
  // The monitor lives as long as the process; so does what its handler holds.
  auto* held = new std::weak_ptr<qf::shell::ApplicationHandle>(app);
  // The default monitor is borrowed from GIO, so it isn't unreferenced here.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  // An address coming or going changes the routes too.
  g_signal_connect(monitor, "network-changed", G_CALLBACK(changed_cb), held);
  // The connectivity can change without a change of routes (a portal passed).
  g_signal_connect(monitor, "notify::connectivity", G_CALLBACK(connectivity_cb), held);
}

}  // namespace qf::os
