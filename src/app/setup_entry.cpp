// The setup step with the real local endpoint and tray, kept apart so that
// tests of the setup can link without the window system.
#include "src/network/local_server.hpp"
#include "src/app/setup.hpp"
#include "platform/os/network_state.hpp"

namespace quillferry_lib {

qf::Result<void> setup_app(const qf::shell::ApplicationHandlePtr& app) {
  SetupServices services;
  services.start_local_server = network::start_local_server;
  services.install_tray = qf::shell::install_tray;
  services.sweep_places = sweep_places();
  services.former_sweep_places = former_sweep_places();
  // The footer's online state where the build names no connectivity probe.
  qf::os::watch_network_state(app);
  return setup_app_with(app, services);
}

}  // namespace quillferry_lib
