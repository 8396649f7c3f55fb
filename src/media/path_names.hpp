#pragma once
// Small helpers shared by the commands that name files and folders:
// millisecond time stamps, and (from the core) a path's last component, the
// "name (n).ext" form used when a name is already taken and the text of a
// system error.

#include <cstdint>
#include <filesystem>

#include "core/file_names.hpp"

namespace quillferry_lib::media {

// Whole milliseconds since 1970-01-01 00:00 UTC; 0 when the clock is earlier.
std::uint64_t unix_millis_now();

using quillferry_core::core::collision_name;
using quillferry_core::core::errno_text;
using quillferry_core::core::error_text;
using quillferry_core::core::last_component;

}  // namespace quillferry_lib::media
