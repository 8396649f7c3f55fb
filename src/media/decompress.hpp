#pragma once
// Unpacking of a folder archive that a receive delivered into its output folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::media {

// Whether a received file named `name` is a folder archive:
// ".quillferry-compressed-…tar.zst" (case matters), valid UTF-8.
bool is_received_archive_name(std::string_view name);

// Room kept free on the disk by an unpacking whose contents size is not known.
inline constexpr std::uint64_t UNPACK_FREE_MARGIN = std::uint64_t{256} << 20;

// Unpacks `archive`, the file a receive exported into `output_dir`, into
// `output_dir` and deletes it. No other file of the folder is looked at.
// Answers the names its top-level files and folders were given there.
//
// The archive comes from another computer, so its entries are confined to
// `output_dir`: leading "/" and "." components are dropped, entries with a
// ".." component and entries other than files and folders (links, devices,
// hard links) are skipped, and no link is followed on the way down. It is
// unpacked into a hidden staging folder in `output_dir`, from which each
// top-level file and folder then moves out whole under its own name, or its
// first free collision name ("Project (1)") when that is taken: nothing
// already there is replaced or added to. The files may hold `max_bytes` in
// all (the contents size the preview showed), or where that is not known the
// free space of the disk less UNPACK_FREE_MARGIN. Fails with "Failed to open
// archive: ", "Failed to unpack archive: " or "Failed to delete archive after
// decompression: " and the cause; the archive then stays, and nothing of an
// unpacking that failed is left behind.
qf::Result<std::vector<std::string>> unpack_received_archive(const std::filesystem::path& archive,
                                                             const std::filesystem::path& output_dir,
                                                             std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace quillferry_lib::media
