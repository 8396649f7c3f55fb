#include "src/os/network_state.hpp"

#include <gio/gio.h>

#include <memory>

namespace quillferry_lib::os {
namespace {

bool online(GNetworkMonitor* monitor) {
  return g_network_monitor_get_network_available(monitor) != FALSE &&
         g_network_monitor_get_connectivity(monitor) == G_NETWORK_CONNECTIVITY_FULL;
}

nlohmann::json state_of(GNetworkMonitor* monitor) { return {{"online", online(monitor)}}; }

void send(GNetworkMonitor* monitor, gpointer data) {
  auto* app = static_cast<std::weak_ptr<qf::shell::ApplicationHandle>*>(data);
  if (auto handle = app->lock()) (void)handle->emit(NETWORK_STATE_EVENT, state_of(monitor));
}

void changed_cb(GNetworkMonitor* monitor, gboolean, gpointer data) { send(monitor, data); }

void connectivity_cb(GObject* monitor, GParamSpec*, gpointer data) { send(G_NETWORK_MONITOR(monitor), data); }

}  // namespace

nlohmann::json network_state() { return state_of(g_network_monitor_get_default()); }

void watch_network_state(const qf::shell::ApplicationHandlePtr& app) {
  // The monitor lives as long as the process; so does what its handler holds.
  auto* held = new std::weak_ptr<qf::shell::ApplicationHandle>(app);
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  g_signal_connect(monitor, "network-changed", G_CALLBACK(changed_cb), held);
  // The connectivity can change without a change of routes (a portal passed).
  g_signal_connect(monitor, "notify::connectivity", G_CALLBACK(connectivity_cb), held);
}

}  // namespace quillferry_lib::os
