#pragma once
// Unpacking of a folder archive that arrived in the output folder of a receive.

#include <filesystem>

#include "platform/runtime/result.hpp"
#include "platform/runtime/runtime.hpp"

namespace quillferry_lib::api {

// Looks for the first ".quillferry-compressed-…tar.zst" entry in `output_dir`,
// unpacks it into `output_dir` and deletes it. Success when there is none.
//
// The archive comes from another computer, so its entries are confined to
// `output_dir`: leading "/" and "." components are dropped, entries with a
// ".." component and entries other than files and folders (links, devices,
// hard links) are skipped, no existing link is followed on the way down, and
// an existing file is never replaced: the entry takes the next free
// "name (n).ext" instead. Fails with the message the caller logs; the archive
// and whatever was already written then stay.
qf::Result<void> auto_decompress_received(const std::filesystem::path& output_dir);

// What a successful receive does last: the unpacking above on the blocking
// pool. A failure is only logged ("Auto-decompression failed (archive kept): "),
// since the receive itself succeeded.
qf::runtime::Task<void> decompress_after_receive(std::filesystem::path output_dir);

}  // namespace quillferry_lib::api
