#pragma once
// Start at login and the file manager's "Send with QuillFerry" entry, for the
// current user only. On Windows through the registry (src/os/win); on Linux
// through the desktop's conventions (src/os/linux).

#include <string>
#include <string_view>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::desktop {

// The Windows Run value that starts the executable `exe` at login: its path
// in double quotes, so that a path with spaces ("C:\Program Files\...") is
// never taken for a shorter program followed by arguments; no arguments.
inline std::string start_at_login_command(std::string_view exe) { return "\"" + std::string(exe) + "\""; }

// Starts the program at login (without arguments), or stops doing so.
qf::Result<void> set_start_on_boot(bool enabled);

// Adds or removes the entry for files, folders and folder backgrounds; the
// chosen path reaches the program as its launch argument.
qf::Result<void> toggle_context_menu(bool enable);

}  // namespace quillferry_lib::desktop
