#pragma once
// The names an export writes under: the checks of names that come from
// another computer, the folder a receive exports into, and the first free
// name a finished file can take ("a.txt", then "a (1).txt", ...).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quillferry_core::core::inbound {

// The prefix of the folder a sender gathers several items into; a receiver
// drops such a leading folder.
inline constexpr std::string_view BUNDLE_PREFIX = ".quillferry-bundle-";

// The messages of the component checks, in the order they are tested.
inline constexpr std::string_view kEmptyComponent = "empty path component";
inline constexpr std::string_view kContainsSlash = "contains /";
inline constexpr std::string_view kContainsBackslash = "contains \\";
inline constexpr std::string_view kContainsColon = "contains colon";
inline constexpr std::string_view kCurrentDirectory = "current directory reference";
inline constexpr std::string_view kParentDirectory = "parent directory traversal";
inline constexpr std::string_view kContainsNull = "contains null byte";

// Fails with the message of the first check `component` does not pass.
CoreResult<void> validate_path_component(std::string_view component);

// `name` without a leading bundle folder ("<BUNDLE_PREFIX>.../a.txt" → "a.txt");
// only the first component is looked at, and a name without "/" is kept.
std::string_view strip_bundle_folder(std::string_view name);

// The components of `name` between its "/" (empty ones kept).
std::vector<std::string_view> split_components(std::string_view name);

// Why no receiver can save the entry `name`: the message of the first of
// its components (after the bundle folder is dropped) that
// validate_path_component or the system's limit on a name refuses; none
// when every one passes.
std::optional<std::string> entry_name_refusal(std::string_view name);

// Every component of `name` (after the bundle folder is dropped) against
// validate_path_component and the system's limit on a name; fails with
// "error exporting <name>: <message>".
CoreResult<void> check_entry_name(std::string_view name);

// The folder a receive will export into, checked before anything is fetched:
// an absolute path, a folder (or missing, below a folder it can be made in),
// and writable. The errors say which of these fails.
CoreResult<void> check_export_folder(const std::filesystem::path& folder);

// The user's Downloads folder, when one can be found.
std::optional<std::filesystem::path> downloads_folder();

// `output_folder` when given, else the Downloads folder, else the current directory.
std::filesystem::path choose_export_folder(const std::optional<std::filesystem::path>& output_folder);

// Gives the complete part file `part` inside the open folder `dir` the name
// `leaf`, or its first free collision name when `leaf` is taken; never
// replaces anything. Answers the name it got.
CoreResult<std::string> place_part(int dir, const std::string& part, const std::string& leaf);

}  // namespace quillferry_core::core::inbound
