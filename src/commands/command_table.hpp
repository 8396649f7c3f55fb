#pragma once
// The application's command dispatcher: every unprefixed command a page sends
// reaches its body here. Returns false for a name it does not know.

#include <string_view>
#include <vector>

#include "platform/shell/command.hpp"

namespace quillferry_lib {

bool dispatch_command(qf::shell::CommandCall& call);

// The names dispatch_command takes, in the order of its table.
std::vector<std::string_view> command_names();

}  // namespace quillferry_lib
