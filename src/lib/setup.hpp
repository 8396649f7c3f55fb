#pragma once
// The setup step, run once on the main thread when the windows of the
// configuration exist: sweep of leftover temporary folders, the local
// endpoint, the tray icon and the hidden tray pop-up window.

#include "platform/runtime/result.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/window.hpp"

namespace quillferry_lib {

qf::Result<void> setup_app(const qf::shell::ApplicationHandlePtr& app);

// The tray pop-up window ("tray-popup"), created hidden.
qf::shell::WindowSpec tray_popup_window_spec();

}  // namespace quillferry_lib
