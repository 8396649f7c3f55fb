#pragma once
// The unpacking of a received ".tar.zst" archive itself, with the archive
// libraries: part of the media module. The rules an entry is written by are
// unpack_received_archive's (decompress.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/runtime/result.hpp"

namespace quillferry_lib::media::archive {

// Unpacks the archive read from `archive_fd` into `dest`; every entry left
// out is named to `skipped` (may be empty). Stops with "Failed to unpack
// archive: " once the files' bytes would pass `max_bytes`.
qf::Result<void> unpack_archive(int archive_fd, const std::filesystem::path& dest,
                                const std::function<void(const std::string&)>& skipped, std::uint64_t max_bytes);

}  // namespace quillferry_lib::media::archive
