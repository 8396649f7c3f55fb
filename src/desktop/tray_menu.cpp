/*
 * Turns a tray item's id into its action and brings the main window forward. Opening and update
 * checks share the window function; quitting ends the application directly.
 */
#include "src/desktop/tray_menu.hpp"

#include "platform/log/log.hpp"

namespace quillferry_lib::tray_menu {

namespace {
constexpr const char* kTarget = "quillferry_lib::tray_menu";
}

// An unknown id does nothing. For "update" the window comes up before the event is emitted.
void handle_tray_menu_event(const qf::shell::ApplicationHandlePtr& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "update") {
    show_main_window(app);
    (void)app->emit(CHECK_UPDATE_REQUEST_EVENT, nullptr);
  } else if (item_id == "quit") {
    QF_INFO(kTarget, "Quit requested from tray");
    app->exit(0);
  }
}

void show_main_window(const qf::shell::ApplicationHandlePtr& app) {
  auto main = app->window("main");
  if (!main) return;
  // A window that cannot be shown is not unminimized or focused.
  if (auto shown = main->show(); !shown.ok()) {
    QF_WARN(kTarget, "Failed to show window: " + shown.error().message());
    return;
  }
  (void)main->unminimize();
  if (auto focused = main->set_focus(); !focused.ok()) {
    QF_WARN(kTarget, "Failed to set focus on window: " + focused.error().message());
  }
}

}  // namespace quillferry_lib::tray_menu
