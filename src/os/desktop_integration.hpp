#pragma once
// Start at login and the file manager's "Send with QuillFerry" entry, for the
// current user only. On Windows through the registry (src/os/win); on Linux
// through the desktop's conventions (src/os/linux).

#include "platform/runtime/result.hpp"

namespace quillferry_lib::os {

// Starts the program at login (without arguments), or stops doing so.
qf::Result<void> set_start_on_boot(bool enabled);

// Adds or removes the entry for files, folders and folder backgrounds; the
// chosen path reaches the program as its launch argument.
qf::Result<void> toggle_context_menu(bool enable);

}  // namespace quillferry_lib::os
