// Stand-ins for pieces being built elsewhere; each is deleted when the real
// one arrives. None of them claims success for work it does not do.

#include <cstdio>
#include <cstdlib>

#include "src/api/local_server.hpp"
#include "src/api/presence.hpp"
#include "src/lib/app_context.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/launch_intent.hpp"
#include "src/lib/run.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/window_events.hpp"
#include "src/tray_menu/tray_menu.hpp"

namespace quillferry_lib {

// --- application run, window events, tray menu, launch intents
[[noreturn]] void run(int, char**) {
  std::fprintf(stderr, "the application shell is not built yet\n");
  std::exit(1);
}
std::optional<std::string> launch_intent_from_args(const std::vector<std::string>&) { return std::nullopt; }
void handle_second_instance(const qf::shell::ApplicationHandlePtr&, std::vector<std::string>, std::string) {}
qf::runtime::Task<void> store_launch_intent(qf::shell::ApplicationHandlePtr, std::string) { co_return; }
void handle_window_event(const qf::shell::ApplicationHandlePtr& app, qf::shell::Window&,
                         qf::shell::WindowEvent&) {
  app->exit(0);
}
void open_main_window(const qf::shell::ApplicationHandlePtr&) {}
namespace tray_menu {
void handle_tray_menu_event(const qf::shell::ApplicationHandlePtr&, const std::string&) {}
void show_main_window(const qf::shell::ApplicationHandlePtr&) {}
}  // namespace tray_menu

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

// --- the shell's argument and error texts
}  // namespace quillferry_lib
namespace qf::shell {
std::string command_not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }
std::string plugin_not_found_text(std::string_view plugin) { return "plugin " + std::string(plugin) + " not found"; }
std::string not_allowed_text(std::string_view full) { return "Command " + std::string(full) + " not allowed by ACL"; }
std::string missing_argument_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}
}  // namespace qf::shell
namespace quillferry_lib {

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
