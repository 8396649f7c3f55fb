#pragma once
// The program's windows, specified once: the configuration creates "main" and
// "dropzone" at start, the setup step creates "tray-popup", and the commands
// create "dropzone" and "tray-popup" again from the same entries when they
// were destroyed.

#include <span>
#include <string_view>
#include <vector>

#include "platform/shell/window.hpp"

namespace quillferry_lib {

// Every window as it is first created: "main", "dropzone" and "tray-popup"
// (the last two hidden).
std::span<const qf::shell::WindowSpec> window_table();
// The entry of `label`; a label outside the table is a programming error.
const qf::shell::WindowSpec& window_spec(std::string_view label);

// The windows the configuration creates at start: "main", then "dropzone".
std::vector<qf::shell::WindowSpec> configured_windows();
// The entry of "tray-popup".
qf::shell::WindowSpec tray_popup_window_spec();

}  // namespace quillferry_lib
