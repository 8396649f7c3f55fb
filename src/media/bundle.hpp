#pragma once
// Several chosen items copied into one new folder, the bundle, which is then
// shared like any folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_lib::media {

inline constexpr std::string_view BUNDLE_PREFIX = ".quillferry-bundle-";

// ".quillferry-bundle-" followed by the time in milliseconds.
std::string bundle_folder_name(std::uint64_t millis);

// The bundle folder for a new bundle in the system's temporary directory,
// created here so that two bundles started in the same millisecond do not
// share one: the later takes the next free millisecond. When the folder cannot
// be created the path is still answered and the copy job reports the error.
std::filesystem::path reserve_bundle_folder();

// The blocking job: copies every existing path of `paths` into `bundle` under
// its last component, a taken name becoming "stem (n).ext". Answers the
// bundle's path as text, or the message the command fails with.
qf::Result<std::string> copy_into_bundle(const std::filesystem::path& bundle,
                                         const std::vector<std::string>& paths);

// Copies a folder tree: folders are descended into, everything else (links
// included) is copied as a file. Answers the first system error.
qf::Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                    const std::filesystem::path& destination);

// The command: copies `paths` into a new bundle folder on the blocking pool and
// answers the folder's path as text.
qf::runtime::Task<qf::Result<std::string>> bundle_files_for_transfer(std::vector<std::string> paths);

}  // namespace quillferry_lib::media
