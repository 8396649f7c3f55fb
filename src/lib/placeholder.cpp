// Stand-ins for pieces being built elsewhere; each is deleted when the real
// one arrives. None of them claims success for work it does not do.

#include "src/api/local_server.hpp"
#include "src/api/presence.hpp"
#include "src/lib/app_context.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/setup.hpp"

namespace quillferry_lib {

// --- generated context
qf::shell::EmbeddedAssetTable embedded_web_assets() { return {}; }
qf::shell::AppContext generate_app_context(qf::shell::EmbeddedAssetTable assets) {
  qf::shell::AppContext context;
  context.config.product_name = "QuillFerry";
  context.config.version = "1.0.2";
  context.config.identifier = "com.quillferry.desktop";
  qf::shell::WindowSpec main_window;
  main_window.label = "main";
  main_window.title = "QuillFerry";
  main_window.width = 1024;
  main_window.height = 680;
  main_window.center = true;
  qf::shell::WindowSpec dropzone;
  dropzone.label = "dropzone";
  dropzone.url = "/dropzone";
  dropzone.title = "Quill DropZone";
  dropzone.width = 80;
  dropzone.height = 80;
  dropzone.visible = false;
  dropzone.decorations = false;
  dropzone.transparent = true;
  dropzone.always_on_top = true;
  dropzone.skip_taskbar = true;
  context.config.windows = {main_window, dropzone};
  context.assets = std::move(assets);
  return context;
}

// --- dispatcher and setup
bool dispatch_command(qf::shell::CommandCall&) { return false; }
qf::Result<void> setup_app(const qf::shell::ApplicationHandlePtr&) { return {}; }
qf::shell::WindowSpec tray_popup_window_spec() { return {}; }

// --- device network
namespace api {
void announce_presence(std::string) {}
void stop_presence() {}
nlohmann::json scan_nearby_peers() { return nlohmann::json::array(); }
qf::Result<std::uint16_t> start_local_server(qf::shell::ApplicationHandlePtr) {
  return qf::Error("bind local server: the local endpoint is not built yet");
}
std::uint16_t local_server_port() { return 0; }
}  // namespace api

}  // namespace quillferry_lib
