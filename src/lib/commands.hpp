#pragma once
// The application's command dispatcher: every unprefixed command a page sends
// reaches its body here. Returns false for a name it does not know.

#include "platform/shell/command.hpp"

namespace quillferry_lib {

bool dispatch_command(qf::shell::CommandCall& call);

}  // namespace quillferry_lib
