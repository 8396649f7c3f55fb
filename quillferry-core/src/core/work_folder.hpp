#pragma once
// The folder this user's working stores live in (a receive's store, the
// preview's scratch store, a share's store): "<temporary directory>/
// quillferry-<uid>", made with mode 0700. Only this user can reach what is
// inside, so nobody else reads content while it arrives or plants a folder
// where a store will be opened.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillferry_core::core {

inline constexpr std::string_view WORK_FOLDER_PREFIX = "quillferry-";

// Whether `path` (its last component not followed) is a folder that only
// this user can change: a real folder, not a link, owned by this user and
// writable by no one else.
bool is_private_folder(const std::filesystem::path& path);

// "<temp>/quillferry-<uid>", made 0700 when missing and narrowed to 0700
// when others may read it. A folder found there that is a link, not a
// folder, someone else's, or writable by others is left as it is (it is not
// ours to remove): a fresh folder "<temp>/quillferry-<uid>-XXXXXX" is made
// instead, and this process keeps using it for that temporary directory.
CoreResult<std::filesystem::path> work_folder();

// The same below the temporary directory `temp`.
CoreResult<std::filesystem::path> work_folder_in(const std::filesystem::path& temp);

// The name of this user's work folder in a temporary directory.
std::string work_folder_name();

}  // namespace quillferry_core::core
