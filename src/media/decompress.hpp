#pragma once
// Unpacking of a folder archive that a receive delivered into its output folder.

#include <filesystem>
#include <string_view>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::media {

// Whether a received file named `name` is a folder archive:
// ".quillferry-compressed-…tar.zst" (case matters), valid UTF-8.
bool is_received_archive_name(std::string_view name);

// Unpacks `archive`, the file a receive exported into `output_dir`, into
// `output_dir` and deletes it. No other file of the folder is looked at.
//
// The archive comes from another computer, so its entries are confined to
// `output_dir`: leading "/" and "." components are dropped, entries with a
// ".." component and entries other than files and folders (links, devices,
// hard links) are skipped, no existing link is followed on the way down, and
// an existing file is never replaced: the entry takes the next free
// "name (n).ext" instead. Fails with "Failed to open archive: ",
// "Failed to unpack archive: " or "Failed to delete archive after
// decompression: " and the cause; the archive and whatever was already
// written then stay.
qf::Result<void> unpack_received_archive(const std::filesystem::path& archive,
                                         const std::filesystem::path& output_dir);

}  // namespace quillferry_lib::media
