/*
 * Answers a window's close request according to the close-to-tray setting, which is read again for
 * each request, and brings the "main" window back into view on demand.
 */
#include "src/desktop/window_events.hpp"

#include "platform/log/log.hpp"
#include "src/app_state/app_state.hpp"

namespace quillferry_lib {

void handle_window_event(const qf::shell::ApplicationHandlePtr& app, qf::shell::Window& window,
                         qf::shell::WindowEvent& event) {
  if (event.kind != qf::shell::WindowEvent::Kind::CloseRequested) return;
  if (app_state::close_to_tray()) {
    // Hiding alone would not be enough: the close request would still go ahead.
    event.prevent_close();
    QF_DEBUG("quillferry_lib", "Close to tray enabled — hiding window");
    (void)window.hide();
    return;
  }
  QF_DEBUG("quillferry_lib", "Close to tray disabled — quitting app");
  app->exit(0);
}

void open_main_window(const qf::shell::ApplicationHandlePtr& app) {
  if (auto main = app->window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
}

}  // namespace quillferry_lib
