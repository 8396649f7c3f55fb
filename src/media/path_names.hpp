#pragma once
// Small helpers shared by the commands that name files and folders: a path's
// last component, millisecond time stamps, and (from the core) the
// "name (n).ext" form used when a name is already taken.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/file_names.hpp"

namespace quillferry_lib::media {

// The last normal component of a path, ignoring trailing separators and "."
// components ("a/b/" and "a/b/." give "b"). None for a root, for an empty
// path, and for a path that ends in "." alone or "..".
std::optional<std::string> last_component(const std::filesystem::path& path);

// Whole milliseconds since 1970-01-01 00:00 UTC; 0 when the clock is earlier.
std::uint64_t unix_millis_now();

using quillferry_core::core::collision_name;

// A system error as its text, the way the commands report it.
std::string error_text(const std::error_code& ec);
using quillferry_core::core::errno_text;

}  // namespace quillferry_lib::media
