#pragma once
// The permission table of the plugin commands: the permissions each plugin
// offers, the capability records that hand them to the windows, and the
// table resolved from both for the platform the program runs on.

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/context.hpp"

namespace quillferry_lib {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;    // sorted
  std::vector<std::string> platforms;  // where the record applies
  std::vector<std::string> permissions;  // "<plugin key>:<permission>"
};

// The capability records, in the order the configuration names them.
const std::vector<Capability>& capabilities();

// The table for `platform` ("linux", "windows", "android", ...).
qf::shell::PermissionTable resolve_permission_table(std::string_view platform);

// The table for the platform this program was built for.
qf::shell::PermissionTable permission_table();

}  // namespace quillferry_lib
