#pragma once
// Where the pages' downloads (the saved QR image) go: the user's Downloads
// folder, under the name the page suggested or, when that is taken, its first
// free collision name ("name (1).png", "name (2).png", ...).

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::desktop {

// Creates the folder when needed and a new, empty file in it for a download
// the page suggested `suggested_name` for; answers its path. Only the last
// component of the suggestion is used; an empty one, "." or ".." becomes
// "download". The file is created exclusively, so a name is never taken twice.
qf::Result<std::string> reserve_download(const std::filesystem::path& folder, std::string_view suggested_name);

}  // namespace quillferry_lib::desktop
