#pragma once
// What closing a window does: hide it when close-to-tray is on, end the
// program otherwise.

#include "platform/shell/app_handle.hpp"
#include "platform/shell/window.hpp"

namespace quillferry_lib {

void handle_window_event(const qf::shell::ApplicationHandlePtr& app, qf::shell::Window& window,
                         qf::shell::WindowEvent& event);

// The body of the command `open_main_window`.
void open_main_window(const qf::shell::ApplicationHandlePtr& app);

}  // namespace quillferry_lib
