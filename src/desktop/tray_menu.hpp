#pragma once
// The tray menu's three items and bringing the main window to the front.

#include <string>
#include <string_view>

#include "platform/shell/app_handle.hpp"

namespace quillferry_lib::tray_menu {

// Emitted with null when the "update" item is chosen: the page checks for an update.
inline constexpr std::string_view CHECK_UPDATE_REQUEST_EVENT = "quill:check-update-request";

void handle_tray_menu_event(const qf::shell::ApplicationHandlePtr& app, const std::string& item_id);
void show_main_window(const qf::shell::ApplicationHandlePtr& app);

}  // namespace quillferry_lib::tray_menu
