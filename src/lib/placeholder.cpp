// Stand-ins for pieces being built elsewhere; each is deleted when the real
// one arrives. None of them claims success for work it does not do.

#include <cstdio>
#include <cstdlib>

#include "src/lib/launch_intent.hpp"
#include "src/lib/run.hpp"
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

}  // namespace quillferry_lib
